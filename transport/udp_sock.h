// UDPSock: a UDP socket with one remembered peer.
//
// Every SendTo goes to the peer; every datagram received makes its sender
// the peer of later sends. The only non-blocking operation is IsReadable.
// Close() may be called from another thread to interrupt a blocked
// ReceiveFrom of the owner (see socket_guard.h).
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "transport/socket_guard.h"

class UDPSock {
 public:
  // Result codes; the text of code c is catalogue message kMessageBase + c.
  enum Result {
    kOk = 0,
    kCantCreate = 1,
    kCantBind = 2,
    kAlreadyCreated = 3,
    kHostNotFound = 4,
    kNetworkDown = 5,  // no operation gives it
  };
  static constexpr uint32_t kMessageBase = 50;
  // First port BindLocalPort tries when given 0, and its fallback base.
  static constexpr uint16_t kDefaultLocalPort = 1222;
  static constexpr int kBindAttempts = 100;

  UDPSock();
  ~UDPSock() = default;  // owners close first
  UDPSock(const UDPSock&) = delete;
  UDPSock& operator=(const UDPSock&) = delete;

  // Opens an IPv4 datagram socket: 0, 1 (failed) or 3 (already open).
  int Create();
  // Binds to `port` on all local addresses: 0, or 2 (the socket is closed).
  int Bind(uint16_t port);
  // Up to 100 attempts on fresh sockets: `start_port` first (0 means 1222),
  // then random ports from 200 to 32967. Returns the bound port, 0 on failure
  // with the failing step's code in last_error.
  uint16_t BindLocalPort(uint16_t start_port);
  // Resolves `spec` and makes it the peer: 0, or 4 (the socket is closed).
  int SetDestination(const char* spec, uint16_t default_port);
  // Create, then SetDestination(host); the peer's port is then `port`,
  // whatever the host text carried. 0 or the failing step's code (1, 3, 4).
  int Open(const char* host, uint16_t port);
  // Connects the socket to the peer: from then on the kernel takes
  // datagrams from the peer alone, and reports an ICMP "port unreachable"
  // for our sends as a failure of the next receive (or send) instead of
  // dropping it. 0, or kHostNotFound when the connect fails.
  int ConnectToPeer();
  // One sendto to the peer; its result unchanged.
  int SendTo(int length, const char* data);
  // One recvfrom into `buffer`; its result unchanged. A positive result makes
  // the sender the peer. An error that a peek below has taken from the
  // socket (the kernel reports it once) is given here: -1 at once.
  int ReceiveFrom(int size, char* buffer);
  // 1 when a datagram (or an error) is waiting; never waits longer than one
  // poll of a microsecond.
  int IsReadable();
  // shutdown(receive) and close. Any thread.
  void Close();
  // Codes 1-5: catalogue message 50 + code (buffer untouched when no library
  // control exists); others: "UDPSock::Stupid!".
  char* GetErrorText(int code, char* buffer, int size);

  // For callers that take datagrams only from a known sender: the sender of
  // the datagram waiting at the head of the queue, without taking it
  // (1 when one waits, else 0), and the taking of that datagram unread.
  int PeekSender(sockaddr_in* from);
  // The same with the first `size` bytes of that datagram copied into
  // `head`: their count (0 to size), or -1 when none waits.
  int PeekHead(sockaddr_in* from, char* head, int size);
  void DiscardDatagram();

  int GetHandle() const { return guard_.Get(); }
  bool IsOpen() const { return guard_.IsOpen(); }

  int32_t last_error;        // code of the last step of BindLocalPort (0 = none)
  sockaddr_in peer;          // destination of every SendTo
  sockaddr_in last_source;   // sender of the last ReceiveFrom

 private:
  // Remembers an error a peek took from the socket (not "nothing waits").
  void KeepPeekError(int error);

  SocketGuard guard_;
  int peek_error_ = 0;  // errno of a failed peek, for the next ReceiveFrom
};

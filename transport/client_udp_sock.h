// ClientUDPSock: the datagram socket the DNS side holds, direct or through a
// Socks5 proxy's UDP relay (UDP ASSOCIATE, each datagram wrapped in the
// RFC 1928 UDP header).
//
// States: 0 new, 1 route recorded (or socket shut down), 2 open. Use:
// Initialize, CreateSocket(server), SetDestination(server, 53), then Send /
// IsReadable / Receive, and Shutdown (which may run on another thread to stop
// the worker).
//
// Only datagrams from the destination (on the direct route) or from the relay
// (on the proxied route) are taken: a datagram from anyone else is dropped
// unread by IsReadable and Receive. The bare UDPSock would make any sender the
// peer of later sends, which would let a stranger who guesses the local port
// redirect every later query to itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "transport/socks5.h"
#include "transport/udp_sock.h"

class ClientUDPSock {
 public:
  enum State { kNew = 0, kRouteRecorded = 1, kOpen = 2 };
  static constexpr int kTextSize = 300;
  static constexpr uint16_t kLocalPort = 1222;  // first local port tried (direct route)

  ClientUDPSock();
  ~ClientUDPSock();  // Shutdown, state 0
  ClientUDPSock(const ClientUDPSock&) = delete;
  ClientUDPSock& operator=(const ClientUDPSock&) = delete;

  // Records the route (states 0 and 1 only); the proxy client forgets the
  // parameters of an earlier association. A null or empty proxy host means
  // the direct route. The UDP ASSOCIATE request names `external_address`
  // (may be null) as the source of our datagrams when it is not empty, else
  // 0.0.0.0, always with port 0 (RFC 1928: not known yet).
  void Initialize(const char* proxy_host, uint16_t proxy_port, const char* external_address,
                  const char* login, const char* password);
  // Opens the socket (state 1 only). Returns the socket port (the bound local
  // port, or the relay's port on the proxied route), 0 on failure.
  uint16_t CreateSocket(const char* spec);
  // Sets the peer (state 2 only): 1 on success, 0 on failure.
  int SetDestination(const char* spec, uint16_t default_port);
  // Bytes sent, negative on a system error, 0 when not open.
  int Send(int length, const char* data);
  // Bytes placed in `buffer`, negative on a system error, 0 when not open.
  int Receive(int size, char* buffer);
  // 1 when a datagram is waiting (and in any state but 2).
  int IsReadable();
  // State 2: resets the proxy client, closes the socket; state 1. In other
  // states it only closes the proxy's control connection, which ends a
  // handshake in progress. Any thread.
  void Shutdown();
  // Copies error_text into `out` (at least 300 bytes).
  void GetErrorDescription(char* out);

  std::atomic<int32_t> state;
  UDPSock datagram;
  Socks5 proxy;
  std::atomic<int32_t> proxied;
  int32_t use_proxy;
  char proxy_host[kTextSize];
  uint16_t proxy_port;
  char login[kTextSize];
  char password[kTextSize];
  char external_address[kTextSize];
  char peer_host[kTextSize];
  uint16_t peer_port;
  uint16_t socket_port;
  char error_text[kTextSize];
  // The local port CreateSocket asks BindLocalPort for first on the direct
  // route. The DNS side sets a random ephemeral port before every exchange,
  // so that replies can't be forged by guessing a fixed port (RFC 5452).
  uint16_t first_local_port = kLocalPort;

 private:
  // A failed step of the datagram socket (UDPSock result `code`): keeps its
  // text, closes the socket and the proxy client.
  void FailDatagramStep(int code);
  bool FromExpectedSender(const sockaddr_in& from) const;
  // A relayed datagram (its first `length` bytes) whose header names an
  // IPv4 source other than the peer: a stranger's, relayed by the proxy.
  bool FromAnotherRelayedSource(const char* head, int length) const;
  static constexpr int kRelayHeaderSize = 10;
  // Drops waiting datagrams of strangers; 1 when one of the expected sender
  // waits at the head of the queue.
  int ExpectedDatagramWaiting();

  // Where datagrams must come from (the destination, or the relay); a port of
  // 0 means anyone (no destination set yet).
  sockaddr_in expected_{};
  // On the proxied route: the source a relayed datagram's header must name,
  // the destination when it is a dotted address (a name is resolved by the
  // proxy only); a port of 0 means any.
  sockaddr_in relayed_source_{};
};

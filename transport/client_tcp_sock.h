// ClientTCPSock: the TCP connection the SMTP client holds, direct or
// tunnelled through a Socks5 proxy (CONNECT).
//
// States: 0 new, 1 route recorded (or connection shut down), 2 connected.
// Initialize records the route, CreateSocket opens it, ReadLine/SendLine run
// on the active stream, Shutdown closes everything and may run on another
// thread to stop a worker blocked inside a call on this object.
#pragma once

#include <atomic>
#include <cstdint>

#include "transport/socks5.h"
#include "transport/tcp_sock.h"

class ClientTCPSock {
 public:
  enum State { kNew = 0, kRouteRecorded = 1, kConnected = 2 };
  static constexpr int kTextSize = 300;

  ClientTCPSock();
  ~ClientTCPSock();  // Shutdown, state 0
  ClientTCPSock(const ClientTCPSock&) = delete;
  ClientTCPSock& operator=(const ClientTCPSock&) = delete;

  // Records the route (states 0 and 1 only; nothing in state 2). A null or
  // empty proxy host means the direct route. Login and password are kept only
  // when both are given.
  void Initialize(const char* proxy_host, uint16_t proxy_port, const char* login,
                  const char* password);
  // Connects to `spec` (host, or host:port; default_port otherwise; a
  // non-zero port_override wins). 0 on success, 1 on failure (error_text).
  int CreateSocket(const char* spec, uint16_t default_port, uint16_t port_override);
  // TCPSock::ReadLine / SendLine on the active stream; 0 when not connected.
  int ReadLine(char* buffer, int size);
  int SendLine(const char* text);
  // TCPSock::Receive, SendAll and WaitReadable on the active stream, for a
  // reader that keeps what it received beyond one line; -1 (Receive,
  // WaitReadable) or 0 (SendAll) when not connected.
  int Receive(char* buffer, int size);
  int SendAll(const char* data, int length);
  int WaitReadable(int timeout_ms);
  // A direct connection handed out (its descriptor, which the caller then
  // owns; state 1), or -1 when there is none or it goes through the proxy.
  int ReleaseDirect();
  // Takes a connected descriptor as the direct connection (state 1 only,
  // the route recorded); false when it could not be taken.
  bool AdoptDirect(int fd);
  // TCPSock::HasInput of the active stream; 0 when not connected.
  int HasInput();
  // Starts a time limit (TCPSock::SetTimeLimit) on both streams: it bounds a
  // CreateSocket that follows (the proxy's handshake included) or the reads
  // of an open connection. 0: none.
  void SetTimeLimit(uint32_t ms);
  // True when the last failed wait failed because the time limit passed.
  bool TimedOut();
  // The active stream's handle when connected, else kInvalidSocket.
  int GetSocket();
  // Closes the proxy client and the direct socket; state 1. Any state, any thread.
  void Shutdown();
  // Copies error_text into `out` (at least 300 bytes), or
  // "CLIENT TCP SOCK - VOID ERROR DESCRIPTION FOR CODE %i" when it is empty.
  void GetErrorDescription(int code, char* out);

  std::atomic<int32_t> state;
  TCPSock direct;
  Socks5 proxy;
  std::atomic<TCPSock*> active;  // the stream carrying the connection, null unless connected
  std::atomic<int32_t> proxied;  // 1 when the current connection goes through the proxy
  int32_t use_proxy;             // 1 when the recorded route names a proxy
  char proxy_host[kTextSize];
  uint16_t proxy_port;
  char login[kTextSize];
  char password[kTextSize];
  char host[kTextSize];          // host part of the last connection's spec
  char error_text[kTextSize];    // text of the last failure
};

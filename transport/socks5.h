// Socks5: the proxy client (RFC 1928, with RFC 1929 user name and password).
//
// It opens the control connection to the proxy, negotiates the method,
// authenticates when a login is configured, and sends one request: CONNECT
// (the control connection then is the tunnel, GetStream) or UDP ASSOCIATE
// (the control connection must stay open while the relay is used). It also
// wraps and unwraps the header of the datagrams sent through the relay.
//
// States: 0 not initialised, 1 ready, 2 connected, 5 associated. Reset() goes
// back to 1 and keeps the parameters; Close() goes to 0. Reset()/Close() may
// run on another thread to stop a request in progress: the worker then sees
// code 12 or 9.
//
// Choices made where RFC 1928/1929 leave no room:
// - A login or password longer than 255 bytes can't be sent in RFC 1929's
//   one-byte lengths: the request fails with kAuthFailed before anything is
//   sent (no connection is made). A destination name longer than 255 bytes
//   fails likewise with kHostUnreachable.
// - A reply whose bound address is a domain name: for CONNECT the bound
//   address is not needed (the tunnel is the control connection), so the
//   request succeeds and the tunnel stays open (bound_type 1, bound_name set,
//   bound address output kNoAddress). For UDP ASSOCIATE an IPv4 relay
//   address is needed: the result is kBadAddressType (8) and the control
//   connection is closed.
#pragma once

#include <atomic>
#include <cstdint>

#include "transport/tcp_sock.h"

class Socks5 {
 public:
  enum State { kNotInitialized = 0, kReady = 1, kConnected = 2, kAssociated = 5 };
  // Result codes; the text of code c is catalogue message kMessageBase + c.
  enum Result {
    kOk = 0,
    kGeneralFailure = 1,     // REP 1 .. 8 give codes 1 .. 8
    kNotAllowed = 2,
    kNetworkUnreachable = 3,
    kHostUnreachable = 4,
    kConnectionRefused = 5,
    kTtlExpired = 6,
    kCommandNotSupported = 7,
    kBadAddressType = 8,
    kUnknownError = 9,       // REP >= 9, short or cut reply, VER != 5, ATYP not 1/3
    kBadState = 10,          // a request while not in state 1
    kCantConnectProxy = 11,  // no control connection
    kConnectionLost = 12,    // lost during method selection/authentication, or request not sent
    kAuthRequired = 13,      // the proxy wants a login and none is configured
    kAuthNotSupported = 14,  // the proxy chose a method other than 00 and 02
    kAuthFailed = 15,        // the proxy rejected user name and password
  };
  static constexpr uint32_t kMessageBase = 510;
  static constexpr uint32_t kMessagePortInUse = 530;  // of the group, no code gives it
  static constexpr uint8_t kCmdConnect = 0x01;
  static constexpr uint8_t kCmdUdpAssociate = 0x03;
  static constexpr int kTextSize = 300;
  // Largest buffer a relayed datagram needs (any UDP datagram fits).
  static constexpr int kDatagramBufferSize = 100000;

  Socks5();
  ~Socks5();  // Reset, state 0
  Socks5(const Socks5&) = delete;
  Socks5& operator=(const Socks5&) = delete;

  // Only in state 0: records host and port, and login and password when both
  // are given and the login is not empty (else both empty); state 1.
  void Initialize(const char* proxy_host, uint16_t proxy_port, const char* login,
                  const char* password);
  // CONNECT to host:port (host order port). On 0 the state is 2 and
  // GetStream() is the tunnel. Outputs may be null.
  int Connect(const char* host, uint16_t port, uint32_t* bound_address_out,
              uint16_t* bound_port_out);
  // UDP ASSOCIATE naming host:port. On 0 the state is 5 and the outputs hold
  // the relay's IPv4 address and port, both in network order.
  int UdpAssociate(const char* host, uint16_t port, uint32_t* bound_address_out,
                   uint16_t* bound_port_out);
  TCPSock* GetStream() { return &control; }
  void Reset();  // closes the control connection; state 1
  void Close();  // Reset, then state 0
  // Codes 1-15: message 510 + code; others "Socks5::Stupid!". An empty text
  // (no control, or no message) becomes "VOID ERROR DESCRIPTION - code %i, id %i".
  char* GetErrorText(int code, char* buffer, int size);

  // RSV RSV FRAG ATYP DST.ADDR DST.PORT + data into `out` (capacity bytes).
  // Header length + data bytes copied; 0 when the header doesn't fit (or the
  // host name is longer than 255 bytes).
  static int WrapDatagram(const char* host, uint16_t port, int length, const char* data,
                          int capacity, char* out);
  // The data of a relayed datagram, at most `capacity` bytes; 0 for a
  // datagram of fewer than 7 bytes, one no longer than its header, or an
  // unknown ATYP. A datagram with a non-zero RSV/FRAG byte is bare data.
  static int UnwrapDatagram(int length, const char* datagram, int capacity, char* out);

  // The steps of a request (public for tests).
  int Negotiate(uint8_t cmd, const char* host, uint16_t port, uint32_t* bound_address_out,
                uint16_t* bound_port_out);
  int Authenticate();
  int SendRequest(const char* host, uint16_t port, uint8_t cmd);
  int ReceiveReply();

  char proxy_host[kTextSize];  // may carry ":port", which wins over proxy_port
  uint16_t proxy_port;
  char login[kTextSize];
  char password[kTextSize];
  std::atomic<int32_t> state;
  TCPSock control;
  int32_t bound_type;       // 0 IPv4 address, 1 domain name
  uint32_t bound_address;   // network order
  char bound_name[kTextSize];
  uint16_t bound_port;      // network order, as received
  // The owner's stop flag, or null; handed to the control connection (see
  // TCPSock::stop_flag), so that a stop that comes before the connection
  // exists is not lost to a proxy that never answers.
  const std::atomic<int32_t>* stop_flag;
};

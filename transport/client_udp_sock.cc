#include "transport/client_udp_sock.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <new>

#include "transport/address.h"
#include "transport/client_route.h"
#include "transport/text.h"

namespace {

// Strangers' datagrams dropped in one IsReadable at most, so that a flood
// can't hold the caller.
constexpr int kMaxDropsPerPoll = 64;

}  // namespace

ClientUDPSock::ClientUDPSock()
    : state(kNew),
      proxied(0),
      use_proxy(0),
      proxy_host{},
      proxy_port(0),
      login{},
      password{},
      external_address{},
      peer_host{},
      peer_port(0),
      socket_port(0),
      error_text{} {}

ClientUDPSock::~ClientUDPSock() {
  Shutdown();
  proxy.Close();
  datagram.Close();
  state = kNew;
}

void ClientUDPSock::Initialize(const char* proxy_host_in, uint16_t proxy_port_in,
                               const char* external_in, const char* login_in,
                               const char* password_in) {
  if (state != kNew && state != kRouteRecorded) return;
  // A shutdown only resets the proxy client, which then keeps the parameters
  // of its first association; forget them, so that the route recorded here
  // is the one the next CreateSocket opens (the reverse lookup's socket lives
  // as long as the library, across changes of the proxy settings).
  proxy.Close();
  use_proxy = RecordProxyRoute(proxy_host_in, proxy_port_in, login_in, password_in, kTextSize,
                               proxy_host, &proxy_port, login, password);
  if (use_proxy) CopyText(external_address, kTextSize, external_in);
  error_text[0] = '\0';
  state = kRouteRecorded;
}

uint16_t ClientUDPSock::CreateSocket(const char* spec) {
  if (state != kRouteRecorded) {
    CopyText(error_text, kTextSize, "ClientUDPSock::Stupid!");
    return 0;
  }
  SplitHostPort(spec, 0, peer_host, nullptr, kTextSize);
  expected_ = sockaddr_in{};
  relayed_source_ = sockaddr_in{};

  if (use_proxy) {
    proxy.Initialize(proxy_host, proxy_port, login, password);
    uint32_t relay = 0;
    uint16_t relay_port = 0;
    // The request names where our datagrams will come from. That is not the
    // DNS server, and our socket to the relay gets its port from the system
    // at the first send, so unless an external address is configured we name
    // RFC 1928's "not known yet", all zeros: a proxy that holds the
    // association to the named source (dante does) then takes our datagrams.
    const char* named = external_address[0] != '\0' ? external_address : "0.0.0.0";
    int rc = proxy.UdpAssociate(named, 0, &relay, &relay_port);
    if (rc != Socks5::kOk) {
      KeepErrorText(proxy, rc, error_text, kTextSize);
      proxy.Close();
      return 0;
    }
    // A relay of 0.0.0.0 means "at the proxy's own address".
    if (relay == 0) {
      char proxy_name[kTextSize];
      SplitHostPort(proxy_host, 0, proxy_name, nullptr, kTextSize);
      relay = ResolveHost(proxy_name);
    }
    char relay_text[16];
    FormatIPv4(relay, relay_text);
    socket_port = SwapPort(relay_port);
    rc = datagram.Open(relay_text, socket_port);
    if (rc != UDPSock::kOk) {
      FailDatagramStep(rc);
      return 0;
    }
    expected_ = datagram.peer;
    proxied = 1;
    state = kOpen;
    return socket_port;
  }

  uint16_t port = datagram.BindLocalPort(first_local_port);
  if (port == 0) {
    KeepErrorText(datagram, datagram.last_error, error_text, kTextSize);
    datagram.Close();
    return 0;
  }
  socket_port = port;
  proxied = 0;
  state = kOpen;
  return port;
}

int ClientUDPSock::SetDestination(const char* spec, uint16_t default_port) {
  if (state != kOpen) {
    CopyText(error_text, kTextSize, "ClientUDPSock::Stupid!");
    return 0;
  }
  SplitHostPort(spec, default_port, peer_host, &peer_port, kTextSize);
  if (use_proxy) {
    // The peer is named in each datagram's header, and names the source of
    // each relayed one.
    relayed_source_ = sockaddr_in{};
    in_addr dotted{};
    if (inet_aton(peer_host, &dotted) != 0) {
      relayed_source_.sin_addr = dotted;
      relayed_source_.sin_port = htons(peer_port);
    }
    return 1;
  }
  int rc = datagram.SetDestination(spec, default_port);
  // Connected, a server whose port is closed answers with a failure at once
  // rather than with the silence of a whole wait.
  if (rc == UDPSock::kOk) rc = datagram.ConnectToPeer();
  if (rc != UDPSock::kOk) {
    FailDatagramStep(rc);
    return 0;
  }
  expected_ = datagram.peer;
  return 1;
}

int ClientUDPSock::Send(int length, const char* data) {
  if (state != kOpen) return 0;
  if (!proxied) return datagram.SendTo(length, data);
  std::unique_ptr<char[]> wrapped(new (std::nothrow) char[Socks5::kDatagramBufferSize]);
  if (!wrapped) return 0;
  int n = Socks5::WrapDatagram(peer_host, peer_port, length, data, Socks5::kDatagramBufferSize,
                               wrapped.get());
  if (n <= 2) return 0;
  return datagram.SendTo(n, wrapped.get());
}

int ClientUDPSock::Receive(int size, char* buffer) {
  if (state != kOpen) return 0;
  std::unique_ptr<char[]> raw;
  char* target = buffer;
  int capacity = size;
  if (proxied) {
    raw.reset(new (std::nothrow) char[Socks5::kDatagramBufferSize]);
    if (!raw) return 0;
    target = raw.get();
    capacity = Socks5::kDatagramBufferSize;
  }
  int n;
  for (;;) {
    n = datagram.ReceiveFrom(capacity, target);
    if (n <= 0 || FromExpectedSender(datagram.last_source)) break;
    // A stranger's datagram: dropped, and the peer stays who it was.
    datagram.peer = expected_;
  }
  if (!proxied) return n;
  if (n <= 0) return 0;
  return Socks5::UnwrapDatagram(n, raw.get(), size, buffer);
}

int ClientUDPSock::IsReadable() {
  if (state != kOpen) return 1;
  return ExpectedDatagramWaiting();
}

void ClientUDPSock::Shutdown() {
  if (state != kOpen) {
    // A CreateSocket of the proxied route may be waiting for the proxy on
    // the owner's thread (the UDP ASSOCIATE handshake): closing the control
    // connection ends that wait, as a stop must. Otherwise it is closed already.
    proxy.GetStream()->Close();
    return;
  }
  proxy.Reset();
  datagram.Close();
  state = kRouteRecorded;
}

void ClientUDPSock::GetErrorDescription(char* out) { CopyText(out, kTextSize, error_text); }

void ClientUDPSock::FailDatagramStep(int code) {
  KeepErrorText(datagram, code, error_text, kTextSize);
  datagram.Close();
  proxy.Close();
}

bool ClientUDPSock::FromAnotherRelayedSource(const char* head, int length) const {
  if (!proxied || relayed_source_.sin_port == 0) return false;
  // RSV RSV FRAG ATYP(1) ADDR PORT: an IPv4 source other than the peer.
  // Other forms are left to UnwrapDatagram, as before.
  if (length < kRelayHeaderSize || head[0] != 0 || head[1] != 0 || head[2] != 0 || head[3] != 1) {
    return false;
  }
  return std::memcmp(head + 4, &relayed_source_.sin_addr, 4) != 0 ||
         std::memcmp(head + 8, &relayed_source_.sin_port, 2) != 0;
}

bool ClientUDPSock::FromExpectedSender(const sockaddr_in& from) const {
  if (expected_.sin_port == 0) return true;
  return from.sin_addr.s_addr == expected_.sin_addr.s_addr && from.sin_port == expected_.sin_port;
}

int ClientUDPSock::ExpectedDatagramWaiting() {
  for (int drops = 0; drops <= kMaxDropsPerPoll; ++drops) {
    if (!datagram.IsReadable()) return 0;
    sockaddr_in from{};
    // Readable without a datagram: an error is waiting; Receive reports it.
    char head[kRelayHeaderSize];
    const int got = datagram.PeekHead(&from, head, kRelayHeaderSize);
    if (got < 0) return 1;
    if (FromExpectedSender(from) && !FromAnotherRelayedSource(head, got)) return 1;
    datagram.DiscardDatagram();
  }
  return 0;
}

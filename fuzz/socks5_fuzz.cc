// The Socks5 client's readers: the whole request (method selection,
// optional login, request, reply) against a loopback peer that answers
// with the input, and UnwrapDatagram on the input as a relayed datagram.
//
// The first byte: bit 0 datagram (set) or request; for a request bit 1
// configures a login, bit 2 asks UDP ASSOCIATE instead of CONNECT, bit 3
// names the destination by name instead of by address. For a datagram the
// second byte sets the capacity (0: the full buffer).
#include <cstring>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "fuzz/fuzz_support.h"
#include "transport/socks5.h"

namespace {

fuzz::LoopbackPeer* Peer() {
  static fuzz::LoopbackPeer* peer = [] {
    auto* p = new fuzz::LoopbackPeer();
    if (!p->Start()) FUZZ_CHECK(!"no loopback listener");
    return p;
  }();
  return peer;
}

void Datagram(fuzz::InputReader& in) {
  const uint8_t cap_selector = in.Byte();
  const int length = static_cast<int>(in.rest_size());
  const int capacity = cap_selector == 0 ? Socks5::kDatagramBufferSize : cap_selector;
  std::vector<char> out(static_cast<size_t>(capacity) + 1, '#');
  const int n = Socks5::UnwrapDatagram(length, reinterpret_cast<const char*>(in.rest()), capacity, out.data());
  FUZZ_CHECK(n >= 0 && n <= capacity && n <= length);
  FUZZ_CHECK(out[static_cast<size_t>(capacity)] == '#');
}

void Request(uint8_t selector, fuzz::InputReader& in) {
  fuzz::LoopbackPeer* peer = Peer();
  peer->Arm(in.rest(), in.rest_size());
  Socks5 proxy;
  const bool login = (selector & 2) != 0;
  proxy.Initialize("127.0.0.1", peer->port(), login ? "user" : nullptr, login ? "secret" : nullptr);
  const uint8_t cmd = (selector & 4) ? Socks5::kCmdUdpAssociate : Socks5::kCmdConnect;
  const char* host = (selector & 8) ? "mx.example.test" : "192.0.2.25";
  uint32_t address = 0;
  uint16_t port = 0;
  const int rc = proxy.Negotiate(cmd, host, 25, &address, &port);
  FUZZ_CHECK(rc >= Socks5::kOk && rc <= Socks5::kAuthFailed);
  if (rc == Socks5::kOk) {
    FUZZ_CHECK(proxy.bound_type == 0 || proxy.bound_type == 1);
    FUZZ_CHECK(std::memchr(proxy.bound_name, '\0', sizeof proxy.bound_name) != nullptr);
    if (cmd == Socks5::kCmdUdpAssociate) FUZZ_CHECK(proxy.bound_type == 0);
  }
  char text[Socks5::kTextSize];
  proxy.GetErrorText(rc, text, sizeof text);
  FUZZ_CHECK(std::memchr(text, '\0', sizeof text) != nullptr);
  peer->Finish(rc != Socks5::kCantConnectProxy);
  proxy.Close();
}

}  // namespace

FUZZ_ENTRY(socks5) {
  fuzz::InputReader in(data, size);
  const uint8_t selector = in.Byte();
  if (selector & 1) {
    Datagram(in);
  } else {
    Request(selector, in);
  }
  return 0;
}

// Steps and byte strings for a scripted Socks5 proxy (RFC 1928 / 1929) on a
// TcpScriptServer. A proxy that behaves normally:
//
//   sim::TcpScriptServer proxy;
//   proxy.AddScript(sim::socks5::ProxyScript({.login = "u", .password = "p"}));
//
// and one scripted byte by byte, e.g. a proxy refusing the CONNECT:
//
//   proxy.AddScript(sim::Script()
//       .Expect(sim::socks5::Greeting(false))
//       .Send(sim::socks5::MethodReply(0x00))
//       .Then(sim::socks5::ReadRequest())
//       .Send(sim::socks5::Reply(5)));
//
// ReadRequest leaves the request in the connection's vars: "cmd" ("1" or
// "3"), "atyp" ("1" or "3"), "host" (dotted address or name), "port"
// (decimal), "request" (the raw bytes). ReadAuth leaves "login" and
// "password".
#pragma once

#include <cstdint>
#include <string>

#include "sim/scripted/tcp_script_server.h"

namespace sim::socks5 {

// What a client sends first: 05 01 00, or 05 02 00 02 with a login.
std::string Greeting(bool with_login);
std::string MethodReply(uint8_t method, uint8_t version = 5);  // VER METHOD
std::string AuthRequest(const std::string& login, const std::string& password);
std::string AuthReply(uint8_t status);                         // 01 STATUS
// VER REP 00 01 ADDR PORT; `address` in network order, `port` in host order.
std::string Reply(uint8_t rep, uint32_t address = 0x0100007Fu, uint16_t port = 0,
                  uint8_t version = 5);
// VER REP 00 03 LEN NAME PORT.
std::string NameReply(uint8_t rep, const std::string& name, uint16_t port);
// RSV RSV FRAG ATYP ADDR PORT + data (ATYP 01: `address` network order).
std::string UdpHeader(uint32_t address, uint16_t port);

// Reads RFC 1929's sub-negotiation (fails the script on a malformed one).
Step ReadAuth();
// Reads a whole request: VER CMD RSV ATYP DST.ADDR DST.PORT.
Step ReadRequest();
// After ReadRequest of a CONNECT: connects to the destination, replies
// success (BND = the proxy's own outgoing address) and relays both ways
// until either side closes or the server stops. Replies REP 5 when the
// destination refuses.
Step ServeConnect();

struct RelayOptions {
  // When set, a datagram from the client is not forwarded: the answer (if
  // not empty) is sent back to the client as it stands (raw bytes, header
  // included or not), so tests can produce any relayed datagram.
  std::function<std::string(const std::string& datagram)> answer;
};
// After ReadRequest of a UDP ASSOCIATE: opens a relay on 127.0.0.1, replies
// success with its address, and relays datagrams (client -> destination
// named in the header, destination -> client wrapped with its source)
// until the control connection closes or the server stops. Counts relayed
// client datagrams in vars "relayed".
Step ServeUdpAssociate(RelayOptions options = {});

struct ProxyOptions {
  std::string login;     // empty: offers no authentication (method 00)
  std::string password;
  RelayOptions relay;
};
// A well-behaved proxy: method selection, authentication when a login is
// set (status 1 for a wrong pair), the request, then ServeConnect or
// ServeUdpAssociate.
Script ProxyScript(ProxyOptions options = {});

}  // namespace sim::socks5

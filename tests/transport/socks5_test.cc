/*
 * Runs the Socks5 client against a scripted proxy on loopback and compares what it returns, keeps
 * and sends with the SOCKS5 wire format. A test first queues the proxy's half of the conversation,
 * starts the server, initializes the client with the server's address, and only then asks for a
 * tunnel or a UDP association. Result codes, the client's state and the state of its stream are
 * checked together, because a failed request must leave the client ready with the stream closed.
 * The datagram tests call static functions on plain buffers and need no proxy.
 */
#include "transport/socks5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "frame/globals.h"
#include "sim/scripted/socks5_script.h"
#include "sim/scripted/tcp_script_server.h"
#include "tests/transport/transport_fixture.h"
#include "transport/address.h"

namespace {

namespace s5 = sim::socks5;
using transport_test::ClosedPort;
using transport_test::Loopback;
using transport_test::Message;

// Method selection without a login, answered 05 00, and the request read.
sim::Script Greeted() {
  // Stops just before the proxy's reply, so a test appends only the reply it is about. The request
  // read here is what tests later find under vars(0)["request"].
  return sim::Script().Expect(s5::Greeting(false)).Send(s5::MethodReply(0)).Then(s5::ReadRequest());
}

// Owns one proxy and one client per test. Members are destroyed in reverse order, so the client
// goes before the proxy it talks to.
class Socks5Test : public testing::Test {
 protected:
  // The script has to be queued before Start, since the client connects right afterwards. Port 1
  // is a decoy: spec() already names the port, and a client that preferred the argument would not
  // reach the proxy. EXPECT is used because ASSERT cannot return from a function with a result.
  int ConnectThrough(sim::Script script, const char* login = nullptr, const char* password = nullptr,
                     const char* host = "127.0.0.1", uint16_t port = 25) {
    proxy_.AddScript(std::move(script));
    EXPECT_TRUE(proxy_.Start());
    client_.Initialize(proxy_.spec().c_str(), 1, login, password);
    return client_.Connect(host, port, &bound_address_, &bound_port_);
  }
  // Ends the client's side and waits for the proxy's script to finish.
  void Finish() {
    // The client has to let go first, as a script ending in Silent leaves the connection open from
    // its side. Tests call this before reading vars or received, so that they don't read a
    // recording still being made.
    client_.Reset();
    EXPECT_TRUE(proxy_.WaitForFinished(proxy_.connections()));
  }
  // Failures are read after Stop, when the script can add no more. The front() call is evaluated
  // only if the expectation fails, so it never touches an empty list.
  void TearDown() override {
    client_.Close();
    proxy_.Stop();
    EXPECT_TRUE(proxy_.failures().empty()) << proxy_.failures().front();
  }

  sim::TcpScriptServer proxy_;
  Socks5 client_;
  // Filled by Connect and UdpAssociate. The port arrives in network byte order, which is why the
  // tests compare it with htons.
  uint32_t bound_address_ = 0;
  uint16_t bound_port_ = 0;
};

TEST_F(Socks5Test, WithoutLoginTheRequestFollowsMethod00AtOnce) {
  ASSERT_EQ(ConnectThrough(Greeted().Send(s5::Reply(0, Loopback(9), 4321)).Silent()), Socks5::kOk);
  EXPECT_EQ(client_.state, Socks5::kConnected);
  EXPECT_TRUE(client_.GetStream()->IsOpen());
  EXPECT_EQ(bound_address_, Loopback(9));
  EXPECT_EQ(bound_port_, htons(4321));
  EXPECT_EQ(client_.bound_type, 0);
  // The request compared below is version 5, command 1 (connect), a reserved zero, the address
  // type, four address bytes, and port 25 as 00 19, high byte first.
  Finish();
  // A dotted destination goes as ATYP 01: a request of 10 bytes.
  EXPECT_EQ(proxy_.vars(0)["request"], std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x19", 10));
}

TEST_F(Socks5Test, AHostNameGoesAsAtyp03WithItsLength) {
  // The 21 bytes are 4 of header, 1 length byte (0x0e for the 14 characters), the name without a
  // terminator, and 2 for port 2525, which is 0x09dd. The name is passed on for the proxy to
  // resolve.
  ASSERT_EQ(ConnectThrough(Greeted().Send(s5::Reply(0)).Silent(), nullptr, nullptr, "mx.example.org", 2525),
            Socks5::kOk);
  Finish();
  EXPECT_EQ(proxy_.vars(0)["request"], std::string("\x05\x01\x00\x03\x0emx.example.org\x09\xdd", 21));
}

// Having a login only widens the offer in the greeting; the proxy's choice decides. The received
// bytes must be exactly greeting plus request, so an authentication message slipped in between
// would show.
TEST_F(Socks5Test, WithALoginAndMethod00TheLoginIsNotSent) {
  ASSERT_EQ(ConnectThrough(sim::Script()
                               .Expect(s5::Greeting(true))
                               .Send(s5::MethodReply(0))
                               .Then(s5::ReadRequest())
                               .Send(s5::Reply(0))
                               .Silent(),
                           "user", "secret"),
            Socks5::kOk);
  Finish();
  EXPECT_EQ(proxy_.received(0), s5::Greeting(true) + proxy_.vars(0)["request"]);
}

// The request may follow only after the proxy has accepted the login, hence the script's order of
// authentication request, answer, then request.
TEST_F(Socks5Test, UserNameAndPasswordAreSentWhenTheProxyAsks) {
  ASSERT_EQ(ConnectThrough(sim::Script()
                               .Expect(s5::Greeting(true))
                               .Send(s5::MethodReply(2))
                               .Expect(s5::AuthRequest("user", "secret"))
                               .Send(s5::AuthReply(0))
                               .Then(s5::ReadRequest())
                               .Send(s5::Reply(0))
                               .Silent(),
                           "user", "secret"),
            Socks5::kOk);
}

// Both fields at their maximum make the longest authentication request: version, two length bytes
// and twice 255 bytes, 513 in all. A smaller buffer in the client would fail here.
TEST_F(Socks5Test, ALoginOf255BytesFitsItsLengthByte) {
  std::string login(255, 'u');
  std::string password(255, 'p');
  ASSERT_EQ(ConnectThrough(sim::Script()
                               .Expect(s5::Greeting(true))
                               .Send(s5::MethodReply(2))
                               .Expect(s5::AuthRequest(login, password))
                               .Send(s5::AuthReply(0))
                               .Then(s5::ReadRequest())
                               .Send(s5::Reply(0))
                               .Silent(),
                           login.c_str(), password.c_str()),
            Socks5::kOk);
}

// A length of 256 would wrap to 0 in its single byte and garble the message. The client must
// refuse before it opens the connection and stay in the ready state, so each pair oversizes one
// field and leaves the other valid.
TEST_F(Socks5Test, LongerLoginsOrPasswordsFailBeforeAnythingIsSent) {
  proxy_.AddScript(sim::Script().Silent());
  ASSERT_TRUE(proxy_.Start());
  std::string long_text(256, 'x');
  for (auto [login, password] : {std::pair<std::string, std::string>{long_text, "pw"},
                                 std::pair<std::string, std::string>{"user", long_text}}) {
    Socks5 client;
    client.Initialize(proxy_.spec().c_str(), 0, login.c_str(), password.c_str());
    EXPECT_EQ(client.Connect("127.0.0.1", 25, nullptr, nullptr), Socks5::kAuthFailed);
    EXPECT_EQ(client.state, Socks5::kReady);
  }
  // A destination name too long for its length byte likewise.
  Socks5 client;
  client.Initialize(proxy_.spec().c_str(), 0, nullptr, nullptr);
  EXPECT_EQ(client.Connect(std::string(256, 'h').c_str(), 25, nullptr, nullptr),
            Socks5::kHostUnreachable);
  // Checked once for the three attempts: not even a TCP connection was made.
  EXPECT_EQ(proxy_.connections(), 0);
}

TEST_F(Socks5Test, TheTunnelledGreetingRightBehindTheReplyArrivesIntact) {
  // Reply and greeting leave in one Send and can arrive in one segment. A client that read past
  // the end of the reply would swallow the start of "220", so it must take exactly the reply's
  // bytes. ReadLine's 17 counts the text without CR LF.
  ASSERT_EQ(ConnectThrough(Greeted().Send(s5::Reply(0) + "220 mx.test ESMTP\r\n").Silent()), Socks5::kOk);
  char line[512];
  EXPECT_EQ(client_.GetStream()->ReadLine(line, sizeof line), 17);
  EXPECT_STREQ(line, "220 mx.test ESMTP");
}

// A reply with a name has a variable length, so the client must consume the 14 name bytes and the
// port before the tunnel's data begins. The caller's numeric address becomes kNoAddress, while the
// name stays available in bound_name.
TEST_F(Socks5Test, ConnectWithANameAsBoundAddressKeepsTheTunnel) {
  ASSERT_EQ(ConnectThrough(Greeted().Send(s5::NameReply(0, "out.proxy.test", 1080) + "220 hi\r\n").Silent()),
            Socks5::kOk);
  EXPECT_EQ(client_.bound_type, 1);
  EXPECT_STREQ(client_.bound_name, "out.proxy.test");
  EXPECT_EQ(client_.bound_port, htons(1080));
  EXPECT_EQ(bound_address_, kNoAddress);
  char line[64];
  EXPECT_EQ(client_.GetStream()->ReadLine(line, sizeof line), 6);
  EXPECT_STREQ(line, "220 hi");
}

TEST_F(Socks5Test, UdpAssociateGivesTheRelayAddress) {
  proxy_.AddScript(Greeted().Send(s5::Reply(0, Loopback(7), 40000)).Silent());
  ASSERT_TRUE(proxy_.Start());
  client_.Initialize(proxy_.spec().c_str(), 0, nullptr, nullptr);
  ASSERT_EQ(client_.UdpAssociate("127.0.0.53", 1222, &bound_address_, &bound_port_), Socks5::kOk);
  EXPECT_EQ(client_.state, Socks5::kAssociated);
  EXPECT_EQ(bound_address_, Loopback(7));
  EXPECT_EQ(bound_port_, htons(40000));
  EXPECT_TRUE(client_.GetStream()->IsOpen());  // the association lives with it
  Finish();
  // Command 3 asks for the association; 0x35 is the 53 of the address and 04 c6 is port 1222.
  EXPECT_EQ(proxy_.vars(0)["request"], std::string("\x05\x03\x00\x01\x7f\x00\x00\x35\x04\xc6", 10));
}

// Connect can do without a numeric bound address, but here the address is the result itself. A
// name therefore counts as a failure, although the proxy reported success, and the control
// connection is closed.
TEST_F(Socks5Test, UdpAssociateWithANameAsRelayGivesCode8) {
  proxy_.AddScript(Greeted().Send(s5::NameReply(0, "relay.test", 40000)).Silent());
  ASSERT_TRUE(proxy_.Start());
  client_.Initialize(proxy_.spec().c_str(), 0, nullptr, nullptr);
  EXPECT_EQ(client_.UdpAssociate("127.0.0.53", 1222, &bound_address_, &bound_port_),
            Socks5::kBadAddressType);
  EXPECT_EQ(client_.state, Socks5::kReady);
  EXPECT_FALSE(client_.GetStream()->IsOpen());
}

TEST_F(Socks5Test, TheProxyPortIsUsedWhenTheHostNamesNone) {
  proxy_.AddScript(Greeted().Send(s5::Reply(0)).Silent());
  ASSERT_TRUE(proxy_.Start());
  client_.Initialize("127.0.0.1", proxy_.port(), nullptr, nullptr);
  EXPECT_EQ(client_.Connect("127.0.0.1", 25, nullptr, nullptr), Socks5::kOk);
}

// Walks through the states: 0 before Initialize, 1 when ready, another one once a request has
// succeeded. Only state 1 accepts a request; Reset leads back to it, and Close leads back to 0.
TEST(Socks5State, RequestsOutsideStateOneGiveCode10) {
  Socks5 client;
  EXPECT_EQ(client.Connect("127.0.0.1", 25, nullptr, nullptr), Socks5::kBadState);
  EXPECT_EQ(client.UdpAssociate("127.0.0.1", 25, nullptr, nullptr), Socks5::kBadState);

  sim::TcpScriptServer proxy;
  proxy.AddScript(Greeted().Send(s5::Reply(0)).Silent());
  ASSERT_TRUE(proxy.Start());
  client.Initialize(proxy.spec().c_str(), 0, nullptr, nullptr);
  client.Initialize("127.0.0.9", 1, nullptr, nullptr);  // only in state 0: ignored
  EXPECT_STREQ(client.proxy_host, proxy.spec().c_str());
  ASSERT_EQ(client.Connect("127.0.0.1", 25, nullptr, nullptr), Socks5::kOk);
  EXPECT_EQ(client.Connect("127.0.0.1", 25, nullptr, nullptr), Socks5::kBadState);
  EXPECT_EQ(client.UdpAssociate("127.0.0.1", 25, nullptr, nullptr), Socks5::kBadState);
  EXPECT_TRUE(client.GetStream()->IsOpen());  // the tunnel is not disturbed
  client.Reset();
  EXPECT_EQ(client.state, Socks5::kReady);
  EXPECT_STREQ(client.proxy_host, proxy.spec().c_str());  // parameters kept
  client.Close();
  EXPECT_EQ(client.state, Socks5::kNotInitialized);
  proxy.Stop();
}

// A failed TCP connection leaves the client in the ready state, with its own code instead of one
// from the SOCKS reply.
TEST(Socks5State, NoProxyGivesCode11) {
  Socks5 client;
  std::string spec = "127.0.0.1:" + std::to_string(ClosedPort());
  client.Initialize(spec.c_str(), 0, nullptr, nullptr);
  EXPECT_EQ(client.Connect("127.0.0.1", 25, nullptr, nullptr), Socks5::kCantConnectProxy);
  EXPECT_EQ(client.state, Socks5::kReady);
}

// A proxy misbehaving in one way, and the code it must give.
struct FailureCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  std::string name;
  // Whether the client is given credentials, which changes both its greeting and the code for a
  // refused method.
  bool login;
  sim::Script script;
  int code;
};

// What a failure shows of the case.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The codes follow the stage reached: 13 to 15 for a refused method or login, 12 for a connection
// lost before the request, 9 for a malformed or incomplete answer, and 1 to 8 taken over from the
// proxy's reply.
std::vector<FailureCase> FailureCases() {
  std::vector<FailureCase> cases;
  auto add = [&](std::string name, bool login, sim::Script script, int code) {
    cases.push_back({std::move(name), login, std::move(script), code});
  };
  // Method selection and authentication.
  add("NoLoginButProxyWantsOne", false, sim::Script().Expect(s5::Greeting(false)).Send(s5::MethodReply(2)), 13);
  add("NoAcceptableMethod", true, sim::Script().Expect(s5::Greeting(true)).Send(s5::MethodReply(0xff)), 14);
  add("GssapiChosen", true, sim::Script().Expect(s5::Greeting(true)).Send(s5::MethodReply(1)), 14);
  // The same answer 0xff gives 14 when a login was offered. Without one the client reports 13, as
  // it does when the proxy asks for a password.
  add("NoLoginAndNoAcceptableMethod", false, sim::Script().Expect(s5::Greeting(false)).Send(s5::MethodReply(0xff)), 13);
  add("WrongPassword", true,
      sim::Script().Expect(s5::Greeting(true)).Send(s5::MethodReply(2)).Then(s5::ReadAuth()).Send(s5::AuthReply(1)),
      15);
  // A method answer of another version is a bad reply, whatever it chose.
  for (uint8_t version : {0, 1, 4, 0x48}) {
    // The chosen method would be acceptable in both variants, 0 without a login and 2 with one, so
    // only the version can cause the failure. Silent keeps the connection open, so the code cannot
    // come from a close.
    add("MethodAnswerVersion" + std::to_string(version), false,
        sim::Script().Expect(s5::Greeting(false)).Send(s5::MethodReply(0, version)).Silent(), 9);
    add("MethodAnswerVersion" + std::to_string(version) + "WithLogin", true,
        sim::Script().Expect(s5::Greeting(true)).Send(s5::MethodReply(2, version)).Silent(), 9);
  }
  add("ClosedAfterMethodSelection", false, sim::Script().Expect(s5::Greeting(false)).Close(), 12);
  add("MethodAnswerCut", false, sim::Script().Expect(s5::Greeting(false)).Send("\x05").Close(), 12);
  add("ClosedAfterAuthentication", true,
      sim::Script().Expect(s5::Greeting(true)).Send(s5::MethodReply(2)).Then(s5::ReadAuth()).Close(), 12);
  add("AuthAnswerCut", true,
      sim::Script().Expect(s5::Greeting(true)).Send(s5::MethodReply(2)).Then(s5::ReadAuth()).Send("\x01").Close(),
      12);
  // The reply.
  for (int rep = 1; rep <= 8; ++rep) add("Rep" + std::to_string(rep), false, Greeted().Send(s5::Reply(rep)), rep);
  // Values above 8 have no code of their own and all become 9.
  add("Rep9", false, Greeted().Send(s5::Reply(9)), 9);
  add("Rep127", false, Greeted().Send(s5::Reply(127)), 9);
  add("Rep255", false, Greeted().Send(s5::Reply(255)), 9);
  add("Version4", false, Greeted().Send(s5::Reply(0, Loopback(1), 0, 4)), 9);
  // The version is judged before the reply field: with version 5 this refusal would give 5.
  add("Version4Refused", false, Greeted().Send(s5::Reply(5, Loopback(1), 0, 4)), 9);
  // The reply is complete, with 16 address bytes and 2 for the port, so it is the address type
  // that is rejected and not a short read.
  add("Atyp4", false, Greeted().Send(std::string("\x05\x00\x00\x04", 4) + std::string(18, '\0')), 9);
  add("Garbage", false, Greeted().Send("HTTP/1.1 400 Bad Request\r\n\r\n"), 9);
  add("ClosedAfterRequest", false, Greeted().Close(), 9);
  std::string full = s5::Reply(0);
  for (size_t cut = 1; cut < full.size(); ++cut) {
    add("ReplyCutAt" + std::to_string(cut), false, Greeted().Send(full.substr(0, cut)).Close(), 9);
  }
  std::string named = s5::NameReply(0, "relay.test", 1080);
  // The whole reply has 17 bytes: 4 of header, 1 length, 10 of name, 2 of port. The cuts fall
  // right after the length, inside the name, one byte before its end, before the port and in the
  // middle of the port.
  for (size_t cut : {5u, 8u, 14u, 15u, 16u}) {
    add("NameReplyCutAt" + std::to_string(cut), false, Greeted().Send(named.substr(0, cut)).Close(), 9);
  }
  // A refusal counts only once the reply is complete: cut at 8 of its bytes it gives 9, not 5.
  std::string refused = s5::Reply(5);
  add("RefusedReplyCut", false, Greeted().Send(refused.substr(0, 8)).Close(), 9);
  return cases;
}

class Socks5FailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(Socks5FailureTest, GivesItsCodeAndClosesTheControlConnection) {
  const FailureCase& c = GetParam();
  sim::TcpScriptServer proxy;
  proxy.AddScript(c.script);
  ASSERT_TRUE(proxy.Start());
  Socks5 client;
  client.Initialize(proxy.spec().c_str(), 0, c.login ? "user" : nullptr, c.login ? "pw" : nullptr);
  // Connect runs on another thread so that a client waiting for bytes that never come is reported
  // as a failure here.
  auto result = std::async(std::launch::async, [&] { return client.Connect("127.0.0.1", 25, nullptr, nullptr); });
  ASSERT_TRUE(transport_test::Finishes(result)) << "the client hangs";
  EXPECT_EQ(result.get(), c.code);
  EXPECT_EQ(client.state, Socks5::kReady);
  EXPECT_FALSE(client.GetStream()->IsOpen());
  char text[300];
  // Message ids are the code plus 510, so code 9 has the text of id 519.
  EXPECT_EQ(std::string(client.GetErrorText(c.code, text, sizeof text)), Message(510 + c.code));
  proxy.Stop();
}

INSTANTIATE_TEST_SUITE_P(Proxies, Socks5FailureTest, testing::ValuesIn(FailureCases()),
                         [](const testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

TEST(Socks5ErrorText, CodesAndFallbacks) {
  Socks5 client;
  char text[300];
  EXPECT_STREQ(client.GetErrorText(5, text, sizeof text), "Connection refused (Socks5)");
  EXPECT_STREQ(client.GetErrorText(15, text, sizeof text),
               "Authentication error, please, check your settings (Socks5)");
  for (int code = 1; code <= 15; ++code) {
    EXPECT_EQ(std::string(client.GetErrorText(code, text, sizeof text)), Message(510 + code));
  }
  EXPECT_STREQ(client.GetErrorText(0, text, sizeof text), "Socks5::Stupid!");
  EXPECT_STREQ(client.GetErrorText(16, text, sizeof text), "Socks5::Stupid!");

  // The control is global and Message and other tests use it too, so it is put back before the
  // expectation is checked. Clearing the text first keeps an earlier result from passing as the
  // fallback.
  CLibControl* saved = currentControl;
  currentControl = nullptr;
  text[0] = '\0';
  client.GetErrorText(5, text, sizeof text);
  std::string without_control = text;
  currentControl = saved;
  EXPECT_EQ(without_control, "VOID ERROR DESCRIPTION - code 5, id 515");
}

// The header is two reserved zeros, a fragment number of 0, the address type, the address and the
// port. For an IPv4 destination that makes 10 bytes, so "hello" gives 15.
TEST(Socks5Datagram, WrapNamesTheDestination) {
  char out[64];
  int n = Socks5::WrapDatagram("10.1.2.3", 53, 5, "hello", sizeof out, out);
  EXPECT_EQ(std::string(out, n), std::string("\0\0\0\x01\x0a\x01\x02\x03\x00\x35hello", 15));
  n = Socks5::WrapDatagram("dns.test", 53, 2, "hi", sizeof out, out);
  // The literal is split after \x08 because the 'd' of "dns.test" is a hex digit and would be read
  // as part of the escape.
  EXPECT_EQ(std::string(out, n), std::string("\0\0\0\x03\x08" "dns.test\x00\x35hi", 17));
  // Capacity: the header must fit, the data is cut to what is left.
  EXPECT_EQ(Socks5::WrapDatagram("10.1.2.3", 53, 5, "hello", 9, out), 0);
  // Of 12 bytes the header takes 10, so only "he" is sent along. A result of 0 means that no
  // datagram could be built.
  EXPECT_EQ(Socks5::WrapDatagram("10.1.2.3", 53, 5, "hello", 12, out), 12);
  EXPECT_EQ(Socks5::WrapDatagram("10.1.2.3", 53, 0, nullptr, 10, out), 10);
  std::string long_name(256, 'n');
  std::vector<char> big(1000);
  // The buffer has room enough; the name fails because 256 does not fit its length byte.
  EXPECT_EQ(Socks5::WrapDatagram(long_name.c_str(), 53, 1, "x", 1000, big.data()), 0);
}

struct UnwrapCase {
  std::string name;
  std::string datagram;
  int capacity;
  std::string data;  // expected
};

// What a failure shows of the case.
void PrintTo(const UnwrapCase& c, std::ostream* os) { *os << c.name; }

class UnwrapTest : public testing::TestWithParam<UnwrapCase> {};

TEST_P(UnwrapTest, TakesTheDataBehindTheHeader) {
  const UnwrapCase& c = GetParam();
  // The 16 extra bytes hold a marker, so a write beyond the capacity passed in shows up as a
  // changed '#'.
  std::vector<char> out(c.capacity + 16, '#');
  int n = Socks5::UnwrapDatagram(static_cast<int>(c.datagram.size()), c.datagram.data(), c.capacity, out.data());
  // Has to stop the test, since a negative count would turn into a huge length in the string built
  // next.
  ASSERT_GE(n, 0);
  EXPECT_EQ(std::string(out.data(), n), c.data);
  for (size_t i = c.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], '#') << "written past capacity";
}

std::string Ipv4Header() { return s5::UdpHeader(Loopback(53), 53); }

// Two outcomes must be kept apart. Data whose first three bytes are not all zero, such as "Bare"
// and "FragSet", is handed over whole, as if it had no header. Data that starts like a header but
// is too short, has an unsupported address type, or names a length beyond its end gives nothing.
// In "Name" the header is 4 + 1 + 3 + 2 = 10 bytes, so "data" remains.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, UnwrapTest,
    testing::Values(UnwrapCase{"Twenty", Ipv4Header() + "0123456789", 100, "0123456789"},
                    UnwrapCase{"HeaderOnly", Ipv4Header(), 100, ""},
                    UnwrapCase{"Six", std::string(6, '\0'), 100, ""},
                    UnwrapCase{"Bare", "\x01rest of it", 100, "\x01rest of it"},
                    UnwrapCase{"BareCut", "\x01rest of it", 4, "\x01res"},
                    UnwrapCase{"FragSet", std::string("\0\0\x01\x01", 4) + "abcdef", 100,
                               std::string("\0\0\x01\x01", 4) + "abcdef"},
                    UnwrapCase{"Name", std::string("\0\0\0\x03\x03" "abc\0\x35", 10) + "data", 100, "data"},
                    UnwrapCase{"NameLongerThanDatagram", std::string("\0\0\0\x03\xff" "abc", 8), 100, ""},
                    UnwrapCase{"Atyp4", std::string("\0\0\0\x04", 4) + std::string(30, 'x'), 100, ""},
                    UnwrapCase{"CutToCapacity", Ipv4Header() + "0123456789", 3, "012"}),
    [](const testing::TestParamInfo<UnwrapCase>& param_info) { return param_info.param.name; });

TEST(Socks5Datagram, AHugeDatagramIsCutToTheCallersBuffer) {
  std::string huge = Ipv4Header() + std::string(100000, 'd');
  std::vector<char> out(1000);
  EXPECT_EQ(Socks5::UnwrapDatagram(static_cast<int>(huge.size()), huge.data(), 1000, out.data()), 1000);
  // Only the size passed in counts: with 5 bytes the header is incomplete and the result is 0,
  // although the buffer holds far more.
  EXPECT_EQ(Socks5::UnwrapDatagram(5, huge.data(), 1000, out.data()), 0);
}

}  // namespace

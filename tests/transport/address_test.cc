/*
 * Pins down the address helpers by their exact results: IPv4 text, port byte swapping, splitting
 * "host:port" and turning a host into an address. Addresses are 32-bit values in network byte
 * order, while SplitHostPort gives its port as a plain host-order number. The splitting cases
 * share one parameterised test, which checks the return value and both outputs against a table.
 * The lookup cases need a machine that knows localhost.
 */
#include "transport/address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "tests/support/case_name.h"
#include "tests/transport/transport_fixture.h"

namespace {

using transport_test::Loopback;

TEST(FormatIPv4, WritesFirstOctetFirst) {
  char out[16];
  uint32_t addr;
  const unsigned char bytes[4] = {192, 0, 2, 255};
  // Copied as the bytes lie in memory, so the value is in network order whatever the machine's own
  // byte order.
  std::memcpy(&addr, bytes, 4);
  FormatIPv4(addr, out);
  EXPECT_STREQ(out, "192.0.2.255");
  FormatIPv4(0, out);
  EXPECT_STREQ(out, "0.0.0.0");
  FormatIPv4(kNoAddress, out);
  EXPECT_STREQ(out, "255.255.255.255");  // the longest text: 15 characters
  FormatIPv4(Loopback(10), out);
  EXPECT_STREQ(out, "127.0.0.10");
}

TEST(SwapPort, SwapsBothWays) {
  EXPECT_EQ(SwapPort(0x1234), 0x3412);
  EXPECT_EQ(SwapPort(SwapPort(25)), 25);
  EXPECT_EQ(SwapPort(25), htons(25));
}

struct SplitCase {
  const char* spec;
  uint16_t default_port;
  const char* host;
  uint16_t port;
};

// What a failure shows of the case.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.spec << '"'; }

class SplitHostPortTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, SplitsHostAndPort) {
  const SplitCase& c = GetParam();
  char host[kHostTextSize];
  // The buffer full of 'x' and the port of 1, which no case expects, make an output that was left
  // unwritten or unterminated show up.
  std::memset(host, 'x', sizeof host);
  uint16_t port = 1;
  EXPECT_EQ(SplitHostPort(c.spec, c.default_port, host, &port), c.port);
  EXPECT_STREQ(host, c.host);
  EXPECT_EQ(port, c.port);
}

// The number is cut to 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. Whether the default
// applies is decided before the cut, so "0" gives 25 but 65536 gives 0.
INSTANTIATE_TEST_SUITE_P(
    Specs, SplitHostPortTest,
    testing::Values(SplitCase{"mx.example.org", 25, "mx.example.org", 25},
                    SplitCase{"mx.example.org:2525", 25, "mx.example.org", 2525},
                    SplitCase{"mx.example.org:", 25, "mx.example.org", 25},      // nothing after the colon
                    SplitCase{"mx.example.org:0", 25, "mx.example.org", 25},     // port 0
                    SplitCase{"mx.example.org:abc", 25, "mx.example.org", 25},   // not a number
                    SplitCase{"mx.example.org:70000", 25, "mx.example.org", 4464},  // modulo 65536
                    SplitCase{"mx.example.org:65536", 25, "mx.example.org", 0},     // not 0: cut to 0
                    SplitCase{"mx.example.org:000", 25, "mx.example.org", 25},      // 0 however written
                    SplitCase{"h:100:200", 25, "h", 100},                        // two colons
                    SplitCase{"h:  42x", 53, "h", 42},                           // blanks, stop at x
                    SplitCase{"h:+43", 53, "h", 43},
                    SplitCase{"h:-1", 53, "h", 65535},                           // low 16 bits
                    SplitCase{"127.0.0.1:53", 0, "127.0.0.1", 53},
                    SplitCase{":99", 7, "", 99},
                    SplitCase{"", 7, "", 7}),
    [](const testing::TestParamInfo<SplitCase>& p) {
      // The index keeps the names apart: "mx.example.org" and "mx.example.org:" both reduce to
      // mx_example_org, and become 0_mx_example_org and 2_mx_example_org.
      return orblib_test::IndexedCaseName(p.index, p.param.spec);
    });

TEST(SplitHostPort, CutsTheHostToItsBuffer) {
  std::string spec(400, 'a');
  spec += ":77";
  char host[10];
  uint16_t port = 0;
  // Ten bytes hold 9 characters and the terminator; the port is still found behind the full host
  // of 400 characters.
  EXPECT_EQ(SplitHostPort(spec.c_str(), 1, host, &port, sizeof host), 77);
  EXPECT_EQ(std::string(host), std::string(9, 'a'));
}

TEST(SplitHostPort, OutputsMayBeNull) {
  EXPECT_EQ(SplitHostPort("a:5", 1, nullptr, nullptr), 5);
}

TEST(ResolveHost, DottedAddressesAndNames) {
  EXPECT_EQ(ResolveHost("127.0.0.1"), Loopback(1));
  EXPECT_EQ(ResolveHost("127.0.0.2"), Loopback(2));  // no reverse entry: used unchanged
  EXPECT_EQ(ResolveHost("127.1"), Loopback(1));      // the short forms inet_addr takes
  EXPECT_EQ(ResolveHost("localhost"), Loopback(1));
  EXPECT_EQ(ResolveHost("255.255.255.255"), kNoAddress);  // indistinguishable from "not found"
  EXPECT_EQ(ResolveHost(""), kNoAddress);
  EXPECT_EQ(ResolveHost(nullptr), kNoAddress);
}

}  // namespace

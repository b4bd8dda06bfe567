/*
 * Checks the built-in string resource from two sides: FindResourceString, which answers with a
 * pointer or null, and LoadResourceString, which copies a text into the caller's buffer and
 * returns its length without the NUL. CatalogueIds supplies the ids for the tests of presence and
 * of the Russian copies, while the table of TextCase rows spells out texts to compare literally.
 * The remaining tests use the short text 481, "Exist", to pin down cutting, useless buffers,
 * absent ids and foreign modules. No state passes between the tests, so they may run in any order.
 */
#include "frame/string_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The catalogue's ids, group by group.
std::set<uint32_t> CatalogueIds() {
  // Each pair is a first and a last id, both included, so {501, 501} stands for a single id. The
  // gaps matter as much as the ranges: an id that falls between two pairs is expected to be absent
  // from the resource.
  const std::vector<std::pair<uint32_t, uint32_t>> ranges = {
      {40, 47},   {50, 55},   {60, 62},   {70, 75},   {80, 86},   {89, 99},   {400, 409},
      {423, 424}, {430, 439}, {460, 466}, {475, 477}, {480, 486}, {501, 501}, {504, 504},
      {510, 525}, {530, 530}, {535, 536}, {540, 545}, {560, 570}};
  // A set merges an id listed in two overlapping ranges, so such a slip shows up as a total that
  // is too small where the size is asserted.
  std::set<uint32_t> ids;
  for (auto [first, last] : ranges) {
    for (uint32_t id = first; id <= last; ++id) ids.insert(id);
  }
  return ids;
}

// Builds the full set of ids that may exist and compares it with the resource in both directions,
// so an id that was added without being listed fails just like one that was lost. A new text
// therefore needs its range in CatalogueIds and a new total here.
TEST(StringResource, HoldsExactlyTheCatalogueMarkerAndRussianCopy) {
  const std::set<uint32_t> english = CatalogueIds();
  // 75 is the SMTP client's refusal of a command text holding a line break;
  // 540-545 the reply stream's faults, the step time-outs and the skipped
  // exchanger names.
  ASSERT_EQ(118u, english.size());
  // The expected set grows to 237 ids: 118 English ones, the marker 1000 and 118 copies. The loop
  // below reads from english and inserts into expected, so the copies are not themselves copied
  // again.
  std::set<uint32_t> expected = english;
  expected.insert(1000);
  // Two offsets keep the copies in one block without a clash: 40-99 move to 1040-1099, and 400-570
  // move to 1100-1270. Id 99 becomes 1099 and id 400 becomes 1100, directly after it.
  for (uint32_t id : english) expected.insert(id < 100 ? id + 1000 : id + 700);
  // The scan runs well past 1270, the highest expected id, so stray entries behind the copies are
  // noticed too.
  for (uint32_t id = 0; id < 2000; ++id) {
    EXPECT_EQ(expected.count(id) == 1, FindResourceString(id) != nullptr) << "id " << id;
  }
  // The largest 32-bit id lies far outside the scan and checks that a lookup at the end of the
  // number range still answers null.
  EXPECT_EQ(nullptr, FindResourceString(0xFFFFFFFFu));
}

// One row of the table: an id and the exact bytes its text must have. The length is not stored but
// taken from the text, so the rows must not contain an embedded NUL.
struct TextCase {
  uint32_t id;
  const char* text;
};

// What a failure shows of the case.
void PrintTo(const TextCase& c, std::ostream* os) { *os << "id " << c.id; }

// Adds nothing to the gtest base; it gives the rows a suite of their own, in which each row runs
// as a separate test named after its id, such as Id404.
class CatalogueTexts : public testing::TestWithParam<TextCase> {};

// Loads one text and compares both content and returned length. A null module is accepted here as
// the library's own, unlike the foreign handle in OnlyOurOwnModuleHasOne.
TEST_P(CatalogueTexts, AreByteExact) {
  // Larger than the longest row, so no text is cut here and the returned length is the whole
  // length. A longer text added to the table must still fit with its NUL.
  char buffer[300];
  const int n = LoadResourceString(nullptr, GetParam().id, buffer, sizeof buffer);
  EXPECT_STREQ(GetParam().text, buffer);
  EXPECT_EQ(static_cast<int>(strlen(GetParam().text)), n);
}

// Every text of the catalogue, byte for byte: the misspellings, doubled
// blanks and leading or trailing blanks are what hosts and logs show.
INSTANTIATE_TEST_SUITE_P(
    EveryText, CatalogueTexts,
    testing::Values(TextCase{40, "<!> TCPSock messages.........."},
                    TextCase{41, "Can't create socket (TCP)"},
                    TextCase{42, "Can't bind socket (TCP)"},
                    TextCase{43, "Socket already created (TCP)"},
                    TextCase{44, "Host not found or network unreachable (TCP)"},
                    TextCase{45, "Can't connect to host (TCP)"},
                    TextCase{46, "Incoming connection failed (TCP)"},
                    TextCase{47, "Can't listen port (TCP)"},
                    TextCase{50, "<!> UDPSock messages..."},
                    TextCase{51, "Can't create socket (UDP)"},
                    TextCase{52, "Can't bind socket (UDP)"},
                    TextCase{53, "Socket already created (UDP)"},
                    TextCase{54, "Host not found or network unreachable (UDP)"},
                    TextCase{55, "Network unreachable or server in down (UDP)"},
                    TextCase{60, "<!> SMTP Client Notifies..."},
                    TextCase{61, "Connecting to SMTP server..."},
                    TextCase{62, "Connected with SMTP-server"},
                    TextCase{70, "<!> SMTP Client messages"},
                    TextCase{71, "SMTP Client error: bad object state"},
                    TextCase{72, "Connection losed (SMTP)"},
                    TextCase{73, "Protocol error (SMTP)"},
                    TextCase{74, "Mail box not exist on this server (SMTP)"},
                    TextCase{75, "Line break in a command text refused (SMTP)"},
                    TextCase{80, "<!> DNS Server responses"},
                    TextCase{81, "DNS REPLY: domain format error (1)"},
                    TextCase{82, "DNS REPLY: I have troubles (2)"},
                    TextCase{83, "DNS REPLY: requested domain not found (3)"},
                    TextCase{84, "DNS REPLY: this query not supported (4)"},
                    TextCase{85, "DNS REPLY: access denied (5)"},
                    TextCase{86, "DNS REPLY: unknown error (%i)"},
                    TextCase{89, "<!> DNS Client Notifies..."},
                    TextCase{90, "Direct delivering fail, bad email syntax."},
                    TextCase{91, "Request DNS for SMTP servers for this e-mail..."},
                    TextCase{92, "Sending DNS request..."},
                    TextCase{93, "Wait for DNS reply..."},
                    TextCase{94, "Timeout. Resend DNS request..."},
                    TextCase{95, "Process DNS reply..."},
                    TextCase{96, "Try DNS-server %s"},
                    TextCase{97, "Retry this DNS-server"},
                    TextCase{98, "Primary DNS result"},
                    TextCase{99, " Secondary DNS result"},
                    TextCase{400, "<!> DNS Client messages..."},
                    TextCase{401, "DNS Client error: bad object state"},
                    TextCase{402, "Can't bind socket (DNS)"},
                    TextCase{403, "Bad e-mail address syntax."},
                    TextCase{404, "DNS not answer, please check DNS address."},
                    TextCase{405, "Corrupted reply from DNS server."},
                    TextCase{406, "Received good result with no SMTP servers addresses (troubles on DNS?)."},
                    TextCase{407, "DNS server in down or network unreachable."},
                    TextCase{408, "DNS not specifed"},
                    TextCase{409, "Host not found in DNS, try direct delivering to %s"},
                    TextCase{423, "------\r\nResult: "},
                    TextCase{424, "------\r\nStoped by user."},
                    TextCase{430, "<!> CM_email messages...."},
                    TextCase{431, "Line %i. "},
                    TextCase{432, "Parse error. Bad e-mail syntax, see help for more info."},
                    TextCase{433, "Parse error. Unbalanced angles '<' and  '>' found."},
                    TextCase{434, "Parse error. Invalid angles '<' and '>' using, see help for more info."},
                    TextCase{435, "Parse error. Symbol '@' not found."},
                    TextCase{436, "Parse eror. Void line found."},
                    TextCase{437, "Duplicated email, deleted according settings in File Open... dialog."},
                    TextCase{438, "Email contain substring (or match to regexp), specified in File Open... dialog."},
                    TextCase{439, "Email NOT contain substring (or mismatch to regexp), specified in File Open... dialog."},
                    TextCase{460, "<!> VerifyEmail messages..."},
                    TextCase{461, "Check via %s SMTP-server"},
                    TextCase{462, "RESULT: %s not exist"},
                    TextCase{463, "RESULT: %s exist (%s)"},
                    TextCase{464, "RESULT: all SMTP servers unreachable, try later %s"},
                    TextCase{465, "Found %i relay(s)"},
                    TextCase{466, "Can't check address now. See log for more info."},
                    TextCase{475, "Can't create thread. System busy."},
                    TextCase{476, "Timeout, checking fail."},
                    TextCase{477, "------\r\nTimeout."},
                    TextCase{480, "<!> Result column messages"},
                    TextCase{481, "Exist"},
                    TextCase{482, "Bad syntax"},
                    TextCase{483, "Not exist (DNS)"},
                    TextCase{484, "Not exist (SMTP)"},
                    TextCase{485, "Unknown"},
                    TextCase{486, "Filtered"},
                    TextCase{501, "Special email syntax like mailbox@[server] found"},
                    TextCase{504, "Addresses of SMTP servers for this email was retrived from internal cache."},
                    TextCase{510, "<!> Socks5 messages"},
                    TextCase{511, "General SOCKS server failure."},
                    TextCase{512, "Connection not allowed by ruleset (Socks5)"},
                    TextCase{513, "Network unreachable (Socks5)"},
                    TextCase{514, "Host unreachable (Socks5)"},
                    TextCase{515, "Connection refused (Socks5)"},
                    TextCase{516, "Time-to-live TTL expired (Socks5)"},
                    TextCase{517, "Uncompatible with RFC 1928 proxy server (Socks5)"},
                    TextCase{518, "Invalid address type (Socks5)"},
                    TextCase{519, "Unknown server error (Socks5)"},
                    TextCase{520, "Invalid internal object state (Socks5)"},
                    TextCase{521, "Can't connect to Socks5 proxy server."},
                    TextCase{522, "Connection with Socks5 server losed."},
                    TextCase{523, "Socks5 server requed authorization."},
                    TextCase{524, "Socks5 server not support plain-text authorization (RFC 1929)"},
                    TextCase{525, "Authentication error, please, check your settings (Socks5)"},
                    TextCase{530, "Specified UDP port in use (Socks5)"},
                    TextCase{535, "Check"},
                    TextCase{536, "Stop"},
                    TextCase{1000, "### RUSSIAN RESOURCES ###"}),
    [](const testing::TestParamInfo<TextCase>& p) { return "Id" + std::to_string(p.param.id); });

// Pairs each English id with its copy by the same offsets as the presence test and compares the
// format directives in order. For 463, "RESULT: %s exist (%s)", both sides must give "ss"; for
// 465, "Found %i relay(s)", both must give "i". A translation that swaps two different directives
// fails as well.
TEST(StringResource, RussianCopiesMirrorTheirEnglishIds) {
  // Until translated the copies carry the English texts; either way the
  // format directives must survive, or a caller would read a missing
  // argument.
  for (uint32_t id : CatalogueIds()) {
    const char* en = FindResourceString(id);
    const char* ru = FindResourceString(id < 100 ? id + 1000 : id + 700);
    // Has to stop the test rather than merely record a failure, because the lambda below
    // dereferences the pointer.
    ASSERT_NE(nullptr, ru) << id;
    auto directives = [](const char* s) {
      std::string d;
      for (const char* p = s; *p; ++p) {
        // Takes just the character after the percent sign, which suits the plain %i and %s forms
        // of the texts above. A percent sign that ends the text has no such character and adds
        // nothing.
        if (p[0] == '%' && p[1] != '\0') d += p[1];
      }
      return d;
    };
    EXPECT_EQ(directives(en), directives(ru)) << "id " << id;
  }
}

// One buffer size with the text and the return value expected for id 481. The size counts the NUL,
// so the result is at most size - 1.
struct CutCase {
  int size;
  const char* text;
  int result;
};

// What a failure shows of the case.
void PrintTo(const CutCase& c, std::ostream* os) { *os << "buffer of " << c.size; }

class CutToBuffer : public testing::TestWithParam<CutCase> {};

// Tells the function that the buffer is smaller than it really is, then looks at the text, the
// length and the bytes beyond the stated size. With size 4, "Exist" becomes "Exi" plus NUL, the
// result is 3, and bytes 4 to 15 must still be 'X'.
TEST_P(CutToBuffer, KeepsRoomForTheNul) {
  char buffer[16];
  // The fill serves two checks: the terminator can only come from the call, and a write past the
  // stated size changes an 'X'.
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(GetParam().result, LoadResourceString(nullptr, 481, buffer, GetParam().size));
  EXPECT_STREQ(GetParam().text, buffer);
  // Starts at the stated size, the first byte the call may not touch. For size 16 the loop has
  // nothing left to check.
  for (int i = GetParam().size; i < static_cast<int>(sizeof buffer); ++i) EXPECT_EQ('X', buffer[i]);
}

// The sizes surround the turning point: 5 loses the last letter, 6 is the exact fit of five
// letters and a NUL, and 16 leaves room to spare. Size 1 has room for the NUL alone.
INSTANTIATE_TEST_SUITE_P(Sizes, CutToBuffer,
                         testing::Values(CutCase{1, "", 0}, CutCase{2, "E", 1}, CutCase{4, "Exi", 3},
                                         CutCase{5, "Exis", 4}, CutCase{6, "Exist", 5}, CutCase{16, "Exist", 5}),
                         [](const testing::TestParamInfo<CutCase>& p) {
                           // The size is the whole of the test's name, and gtest demands unique
                           // names, so each size can be listed once.
                           return "Buffer" + std::to_string(p.param.size);
                         });

// A size of zero or below leaves no room even for a NUL, so the call must return 0 without
// touching the buffer. A null buffer also gives 0, whatever size is stated.
TEST(StringResource, NoRoomWritesNothing) {
  // Holds no NUL, which is why the check below compares a single character instead of a string.
  char buffer[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(0, LoadResourceString(nullptr, 481, buffer, 0));
  EXPECT_EQ(0, LoadResourceString(nullptr, 481, buffer, -1));
  EXPECT_EQ('X', buffer[0]);
  EXPECT_EQ(0, LoadResourceString(nullptr, 481, nullptr, 10));
}

TEST(StringResource, MissingIdGivesEmptyText) {
  // Most of these sit at the edges of ranges: 39 and 100 around the first block, 420 in the gap
  // before 423, 537 after 536, 999 before the marker. 1237 is where a copy of 537 would be, since
  // 537 + 700 = 1237.
  for (uint32_t id : {0u, 39u, 100u, 420u, 537u, 999u, 1237u, 4902u}) {
    // Old content shows that a miss empties the buffer, so a caller that ignores the result does
    // not print an earlier text.
    char buffer[8] = "stale";
    EXPECT_EQ(0, LoadResourceString(nullptr, id, buffer, sizeof buffer)) << id;
    EXPECT_STREQ("", buffer);
  }
}

TEST(StringResource, OnlyOurOwnModuleHasOne) {
  char buffer[16] = "stale";
  // The address of a local variable is neither null nor the library's handle, which makes it a
  // foreign module. Id 481 does exist, so the empty result can only be due to the handle.
  int not_our_module = 0;
  EXPECT_EQ(0, LoadResourceString(&not_our_module, 481, buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
}

}  // namespace

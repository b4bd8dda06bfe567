// DNS replies to both kinds of query, and name decoding.
//
// The first byte picks the kind (bit 0: MX or PTR) and whether the
// identifier asked for is the reply's own (bit 1 clear, the usual case, so
// the parser gets past the identifier check) or the complement of it; the
// second byte is an offset at which a name is also decoded. The rest is
// the datagram, cut to what one read takes.
#include <string>

#include "dns/dns_codec.h"
#include "fuzz/fuzz_entry.h"
#include "fuzz/fuzz_support.h"

namespace {

// At most 19 labels of at most 63 bytes and the dots between them.
constexpr size_t kLongestName = 19 * 63 + 18;

}  // namespace

FUZZ_ENTRY(dns) {
  fuzz::InputReader in(data, size);
  const uint8_t selector = in.Byte();
  const int extra_offset = in.Byte();
  const ReplyKind kind = (selector & 1) ? ReplyKind::kReverse : ReplyKind::kMailExchanger;
  const uint8_t* reply = in.rest();
  int length = static_cast<int>(in.rest_size() < dns::kMaxReplySize ? in.rest_size() : dns::kMaxReplySize);

  // The identifier travels low byte first.
  uint16_t id = length >= 2 ? static_cast<uint16_t>(reply[0] | (reply[1] << 8)) : 0;
  if (selector & 2) id = static_cast<uint16_t>(~id);

  DnsReply out;
  // Longer than any decoded name, so it can only be a leftover.
  const std::string stale(kLongestName + 1, 'x');
  out.entries.push_back({stale, 1});  // must be cleared
  const ReplyOutcome outcome = ParseReply(reply, length, id, kind, &out);
  if (outcome != ReplyOutcome::kAnswers) FUZZ_CHECK(out.entries.empty());
  FUZZ_CHECK(out.entries.size() <= static_cast<size_t>(dns::kMaxReplyEntries));
  for (const DnsEntry& entry : out.entries) {
    FUZZ_CHECK(entry.host.size() <= kLongestName);
  }

  for (int offset : {12, extra_offset, length - 2}) {
    const std::string name = DecodeName(reply, length, offset);
    FUZZ_CHECK(name.size() <= kLongestName);
  }

  // The relays of the reply, ordered as the engine orders them.
  if (!out.entries.empty()) {
    std::vector<char*> hosts;
    std::vector<uint16_t> prefs;
    for (DnsEntry& entry : out.entries) {
      hosts.push_back(entry.host.data());
      prefs.push_back(entry.pref);
    }
    OrderRelays(hosts.data(), prefs.data(), static_cast<int>(hosts.size()));
    for (size_t i = 1; i < prefs.size(); ++i) FUZZ_CHECK(prefs[i - 1] <= prefs[i]);
  }
  return 0;
}

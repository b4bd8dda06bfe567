// The DNS wire codec: the two queries the library sends (MX for the mail
// exchangers of a domain, PTR for the name behind an IPv4 address) and the
// narrow rules by which their replies are read.
//
// The codec holds no state. Identifiers, sockets and retries belong to the
// callers (DNSClient, PtrResolver). Nothing here ever reads past the bytes
// that were received.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dns {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeMx = 15;

// A reply is read from one datagram of at most this many bytes.
constexpr int kMaxReplySize = 1000;
// Room for the longest query BuildQuery writes: header, a name of at most
// 255 bytes on the wire, type and class.
constexpr int kMaxQuerySize = 12 + 255 + 4;
// Entries taken from one reply at most.
constexpr int kMaxReplyEntries = 99;
// A decoded name takes fewer steps (labels or pointers) than this.
constexpr int kMaxNameSteps = 20;
// The preference of an entry that carries no MX preference (CNAME, A).
constexpr uint16_t kNoPreference = 256;
// The preference of the direct-delivery fallback relay.
constexpr uint16_t kDirectPreference = 512;

}  // namespace dns

// Which record types of an answer count.
enum class ReplyKind {
  kMailExchanger,  // MX, CNAME, A
  kReverse,        // PTR, CNAME, A
};

enum class ReplyOutcome {
  kCorrupt,      // too short, wrong identifier, question overruns
  kServerError,  // RCODE is not 0 (see DnsReply::rcode)
  kNoAnswers,    // ANCOUNT is 0
  kAnswers,      // the answer records were walked; the list may be empty
};

// One host taken from an answer record, with its MX preference, or
// dns::kNoPreference for CNAME, A and PTR records.
struct DnsEntry {
  std::string host;
  uint16_t pref;
};

struct DnsReply {
  int rcode = 0;                   // for kServerError
  std::vector<DnsEntry> entries;   // for kAnswers, in the order of the records
  // The TC bit: the server cut the reply to fit a datagram.
  bool truncated = false;
  // kAnswers: a record that counted could not be read (a name that loops,
  // points or runs past the end, needs 20 steps; RDATA cut short), or the
  // reply ended before the records its ANCOUNT promised. Such a reply says
  // nothing for sure.
  bool unreadable = false;
  // kAnswers: an MX record whose exchange is the root, "." (RFC 7505: the
  // domain accepts no mail).
  bool null_mx = false;
};

// Writes the query for `name` (dotted text) and record `type` into `out`
// (room for `capacity` bytes). The identifier goes on the wire low byte
// first. Returns the length written, or 0 when the name is empty, holds an
// empty label (leading, doubled or trailing dot), a label longer than 63
// bytes, or is longer than 255 bytes on the wire, or when `out` is too small.
int BuildQuery(uint16_t id, const char* name, uint16_t type, uint8_t* out, int capacity);

// Reads a reply of `length` bytes to the query with identifier `id`.
// Fills `out` (cleared first) and returns the outcome.
ReplyOutcome ParseReply(const uint8_t* reply, int length, uint16_t id, ReplyKind kind,
                        DnsReply* out);

// Decodes the name at `offset`. Returns "" when nothing was decoded, when the
// name needs 20 or more steps (looping pointers among them), or when it would
// read beyond the `length` received bytes.
std::string DecodeName(const uint8_t* reply, int length, int offset);

// Orders `count` relays by preference, smallest first (unsigned 16-bit),
// keeping the reply order among equal preferences. `hosts` and `prefs` are
// parallel arrays moved together.
void OrderRelays(char** hosts, uint16_t* prefs, int count);

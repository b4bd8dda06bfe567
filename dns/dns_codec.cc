#include "dns/dns_codec.h"

#include <cstdio>
#include <cstring>

namespace {

// Positions of length bytes, pointers and the question scan stay below this
// offset; further answer records begin below kRecordLimit.
constexpr int kScanLimit = 512;
constexpr int kRecordLimit = 500;
constexpr int kMaxLabel = 63;
constexpr int kMaxWireName = 255;

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

}  // namespace

int BuildQuery(uint16_t id, const char* name, uint16_t type, uint8_t* out, int capacity) {
  if (name == nullptr || name[0] == '\0' || out == nullptr) return 0;
  const size_t name_len = strlen(name);
  // Labels plus their length bytes plus the closing zero byte.
  const size_t wire_name = name_len + 2;
  if (wire_name > static_cast<size_t>(kMaxWireName)) return 0;
  const int total = 12 + static_cast<int>(wire_name) + 4;
  if (capacity < total) return 0;

  memset(out, 0, 12);
  out[0] = static_cast<uint8_t>(id & 0xFF);  // low byte first, and matched so
  out[1] = static_cast<uint8_t>(id >> 8);
  out[2] = 0x01;  // standard query, recursion desired
  out[3] = 0x80;
  Put16(out + 4, 1);  // QDCOUNT

  int pos = 12;
  const char* label = name;
  for (;;) {
    const char* dot = strchr(label, '.');
    const size_t len = dot ? static_cast<size_t>(dot - label) : strlen(label);
    if (len == 0 || len > static_cast<size_t>(kMaxLabel)) return 0;
    out[pos++] = static_cast<uint8_t>(len);
    memcpy(out + pos, label, len);
    pos += static_cast<int>(len);
    if (!dot) break;
    label = dot + 1;
  }
  out[pos++] = 0;
  Put16(out + pos, type);
  // Class IN: many resolvers refuse or answer emptily a query of class ANY.
  Put16(out + pos + 2, 1);
  return pos + 4;
}

std::string DecodeName(const uint8_t* reply, int length, int offset) {
  std::string text;
  int pos = offset;
  if (reply == nullptr || pos < 0 || pos >= length) return text;
  int steps = 0;
  for (;;) {
    const uint8_t b = reply[pos];
    if (b >= 64) {
      if (pos + 1 >= length) return std::string();
      pos = ((b & 0x3F) << 8) | reply[pos + 1];
    } else if (b == 0) {
      // The root label ends a name wherever it stands (the null MX ".").
      break;
    } else {
      if (pos + 1 + b > length) return std::string();
      if (!text.empty()) text.push_back('.');
      text.append(reinterpret_cast<const char*>(reply + pos + 1), b);
      pos += 1 + b;
    }
    ++steps;
    if (steps >= dns::kMaxNameSteps) return std::string();
    if (pos >= kScanLimit) break;
    // The name's end lies beyond what arrived: refuse it.
    if (pos >= length) return std::string();
    if (reply[pos] == 0) break;
  }
  return text;
}

ReplyOutcome ParseReply(const uint8_t* reply, int length, uint16_t id, ReplyKind kind,
                        DnsReply* out) {
  out->rcode = 0;
  out->entries.clear();
  out->truncated = false;
  out->unreadable = false;
  out->null_mx = false;
  if (reply == nullptr || length < 12) return ReplyOutcome::kCorrupt;
  if (length > dns::kMaxReplySize) length = dns::kMaxReplySize;
  if (reply[0] != (id & 0xFF) || reply[1] != (id >> 8)) return ReplyOutcome::kCorrupt;
  out->truncated = (reply[2] & 0x02) != 0;
  const int rcode = reply[3] & 0x0F;
  if (rcode != 0) {
    out->rcode = rcode;
    return ReplyOutcome::kServerError;
  }
  const int ancount = Read16(reply + 6);
  if (ancount == 0) return ReplyOutcome::kNoAnswers;

  // The question name is taken to be uncompressed: skip to its zero byte.
  int pos = 12;
  while (pos < kScanLimit && pos < length && reply[pos] != 0) ++pos;
  if (pos >= length) return ReplyOutcome::kCorrupt;
  pos += 5;  // the zero byte, QTYPE and QCLASS
  if (pos >= kScanLimit || pos > length) return ReplyOutcome::kCorrupt;

  int walked = 0;
  // A name that decodes to nothing although it is not the root.
  auto unreadable_name = [&](const std::string& host, int at) {
    return host.empty() && !(at < length && reply[at] == 0);
  };
  do {
    // Owner name (taken to be a 2-byte pointer), TYPE, CLASS, TTL, RDLENGTH.
    if (pos + 12 > length) {
      out->unreadable = true;  // a record promised but cut off
      break;
    }
    const uint16_t type = Read16(reply + pos + 2);
    const int rdlength = Read16(reply + pos + 10);
    const int rdata = pos + 12;
    DnsEntry entry{std::string(), dns::kNoPreference};
    bool counted = false;  // a record of a type this kind reads
    switch (type) {
      case dns::kTypeMx:
        if (kind != ReplyKind::kMailExchanger) break;
        counted = true;
        if (rdata + 2 < length) {
          entry.pref = Read16(reply + rdata);
          if (reply[rdata + 2] == 0) {
            out->null_mx = true;  // exchange ".": no entry
          } else {
            entry.host = DecodeName(reply, length, rdata + 2);
            if (entry.host.empty()) out->unreadable = true;
          }
        } else {
          out->unreadable = true;
        }
        break;
      case dns::kTypePtr:
        if (kind != ReplyKind::kReverse) break;
        counted = true;
        entry.host = DecodeName(reply, length, rdata);
        if (unreadable_name(entry.host, rdata)) out->unreadable = true;
        break;
      case dns::kTypeCname:
        counted = true;
        entry.host = DecodeName(reply, length, rdata);
        if (unreadable_name(entry.host, rdata)) out->unreadable = true;
        break;
      case dns::kTypeA:
        counted = true;
        if (rdata + 4 <= length) {
          char dotted[16];
          snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", reply[rdata], reply[rdata + 1],
                   reply[rdata + 2], reply[rdata + 3]);
          entry.host = dotted;
        } else {
          out->unreadable = true;
        }
        break;
      default:
        break;
    }
    if (counted && rdata + rdlength > length) out->unreadable = true;  // RDATA cut short
    if (!entry.host.empty()) out->entries.push_back(std::move(entry));
    ++walked;
    pos = rdata + rdlength;
  } while (pos < kRecordLimit && walked < ancount &&
           static_cast<int>(out->entries.size()) < dns::kMaxReplyEntries && pos < length);
  // The reply ended (within the part that is read) before the records its
  // ANCOUNT promised.
  if (walked < ancount && pos >= length && pos < kRecordLimit &&
      static_cast<int>(out->entries.size()) < dns::kMaxReplyEntries)
    out->unreadable = true;
  return ReplyOutcome::kAnswers;
}

void OrderRelays(char** hosts, uint16_t* prefs, int count) {
  // Insertion sort: stable, and the list holds at most 100 relays.
  for (int i = 1; i < count; ++i) {
    char* host = hosts[i];
    const uint16_t pref = prefs[i];
    int j = i;
    while (j > 0 && prefs[j - 1] > pref) {
      hosts[j] = hosts[j - 1];
      prefs[j] = prefs[j - 1];
      --j;
    }
    hosts[j] = host;
    prefs[j] = pref;
  }
}

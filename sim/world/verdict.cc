/*
 * Predicts the verdict a client should reach for an address by asking the World directly instead
 * of holding an SMTP dialogue. Predict takes the relays from the address itself or from a DNS
 * reply that QueryRelays parses, then tries them in order of preference until one settles the
 * matter. Its checks follow the order of the session's RCPT handling, so a change to one side must
 * be matched in the other. SampleAddresses draws random addresses and labels each one through
 * Predict.
 */
#include "sim/world/verdict.h"

#include <algorithm>
#include <vector>

#include "sim/world/dns_responder.h"
#include "sim/world/rng.h"

namespace mailsim {
namespace {

struct Relay {
  std::string host;
  // Sort key, lowest first. MX records bring their own value; every other source gets 256.
  unsigned preference;
};

// Reads a (possibly compressed) name; empty on a malformed one.
std::string ReadName(const std::vector<uint8_t>& m, size_t pos) {
  std::string out;
  // Labels and pointers each use up a step, so the cap ends a chain of pointers that loops.
  for (int steps = 0; steps < 64 && pos < m.size(); ++steps) {
    uint8_t len = m[pos];
    if (len == 0) return out;
    if (len >= 0xC0) {
      if (pos + 1 >= m.size()) return {};
      // The low six bits and the next byte form an offset from the start of the message: C0 0C
      // leads to byte 12, just past the header.
      pos = static_cast<size_t>((len & 0x3F) << 8 | m[pos + 1]);
      continue;
    }
    if (pos + 1 + len > m.size()) return {};
    if (!out.empty()) out.push_back('.');
    out.append(reinterpret_cast<const char*>(&m[pos + 1]), len);
    pos += 1 + len;
  }
  return {};
}

size_t SkipName(const std::vector<uint8_t>& m, size_t pos) {
  while (pos < m.size()) {
    uint8_t len = m[pos];
    if (len == 0) return pos + 1;
    // A pointer ends the name and takes two bytes; it is not followed. The result can lie past the
    // end of the message, so callers compare it with the size before reading.
    if (len >= 0xC0) return pos + 2;
    pos += 1 + len;
  }
  return m.size();
}

// Asks the world's DNS answer for the MX records of `domain` exactly as a
// client would (class ANY), and returns the reply code and the relays.
int QueryRelays(const World& world, const std::string& domain, std::vector<Relay>* relays,
                bool* answered) {
  // The twelve-byte DNS header: id, flags, a question count of 1 and three zero counts.
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t pos = 0;
  // Writes each label behind its length, so "mail.example" becomes 4 "mail" 7 "example". The
  // comparison includes the end so that the last label, which has no dot after it, is written too.
  while (pos <= domain.size()) {
    size_t dot = domain.find('.', pos);
    if (dot == std::string::npos) dot = domain.size();
    q.push_back(static_cast<uint8_t>(dot - pos));
    q.insert(q.end(), domain.begin() + static_cast<long>(pos),
             domain.begin() + static_cast<long>(dot));
    pos = dot + 1;
  }
  // The root label that ends the name, then type 15 (MX) and class 255 (ANY).
  q.insert(q.end(), {0, 0, 15, 0, 255});
  DnsReply reply = AnswerQuery(world, q.data(), q.size());
  *answered = reply.send;
  // The 0 returned here looks like success, so callers must test *answered before the code.
  if (!reply.send) return 0;
  const std::vector<uint8_t>& m = reply.bytes;
  int rcode = m[3] & 0x0F;
  if (rcode) return rcode;
  unsigned ancount = static_cast<unsigned>(m[6] << 8 | m[7]);
  // Skips the header, the question's name and its type and class. For "a.b" the name takes 5
  // bytes, so the answers start at 12 + 5 + 4 = 21.
  size_t at = SkipName(m, 12) + 4;
  for (unsigned i = 0; i < ancount && at < m.size(); ++i) {
    at = SkipName(m, at);
    // Type, class, TTL and data length take ten bytes after the record's name.
    if (at + 10 > m.size()) break;
    unsigned type = static_cast<unsigned>(m[at] << 8 | m[at + 1]);
    size_t rdlength = static_cast<size_t>(m[at + 8] << 8 | m[at + 9]);
    size_t rdata = at + 10;
    if (rdata + rdlength > m.size() || rdlength < 2) break;
    if (type == 15)
      relays->push_back(
          {ReadName(m, rdata + 2), static_cast<unsigned>(m[rdata] << 8 | m[rdata + 1])});
    // For an alias (type 5, CNAME) the target name itself becomes the relay.
    if (type == 5) relays->push_back({ReadName(m, rdata), 256});
    if (type == 1)
      relays->push_back({FormatIpv4(static_cast<uint32_t>(m[rdata] << 24 | m[rdata + 1] << 16 |
                                                          m[rdata + 2] << 8 | m[rdata + 3])),
                         256});
    // Steps by the stated data length, so records of other types are passed over.
    at = rdata + rdlength;
  }
  // With no answer records the domain stands as its own relay. The list therefore stays empty only
  // when the reply announces answers but none yields a relay.
  if (ancount == 0) relays->push_back({domain, 256});
  // Stable, so relays of equal preference keep the order of the reply.
  std::stable_sort(relays->begin(), relays->end(),
                   [](const Relay& a, const Relay& b) { return a.preference < b.preference; });
  return 0;
}

// `waits` marks outcomes that a client learns only by running into a timeout; SampleAddresses
// leaves such addresses out.
Expectation Make(Verdict v, std::string why, bool waits = false) {
  Expectation e;
  e.verdict = v;
  e.why = std::move(why);
  e.waits_for_timeout = waits;
  return e;
}

}  // namespace

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kExist:
      return "Exist";
    case Verdict::kBadSyntax:
      return "BadSyntax";
    case Verdict::kNotExistDns:
      return "NotExistDns";
    case Verdict::kNotExistSmtp:
      return "NotExistSmtp";
    case Verdict::kUnknown:
      return "Unknown";
  }
  return "?";
}

Expectation Predict(const World& world, const std::string& address, const PredictOptions& options) {
  size_t at = address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= address.size()) {
    return Make(Verdict::kBadSyntax, "not an address of the form mailbox@domain");
  }
  const std::string local = address.substr(0, at);
  const std::string domain = ToLower(address.substr(at + 1));

  std::vector<Relay> relays;
  // The forms that name their server and need no DNS: mailbox@127.0.0.2
  // (asked for the whole address) and mailbox@[127.0.0.2] (asked for the
  // mailbox alone, so the exchanger's own domain applies).
  std::string rcpt_domain = domain;
  uint32_t literal = 0;
  if (address.size() >= 5 && (domain == "localhost" || ParseIpv4(domain, &literal))) {
    relays.push_back({domain, 256});
  } else if (address.size() >= 5 && domain.size() >= 3 && domain.front() == '[' &&
             domain.back() == ']') {
    relays.push_back({domain.substr(1, domain.size() - 2), 256});
    // An empty domain is also what Rcpt passes on for a bare mailbox, so both sides get the same
    // answer from RecipientDomain.
    rcpt_domain.clear();
  } else {
    bool answered = false;
    int rcode = QueryRelays(world, domain, &relays, &answered);
    if (!answered)
      return Make(Verdict::kUnknown, "the DNS server never answers for " + domain, true);
    // Only NXDOMAIN proves that the domain is missing; any other error code leaves the verdict
    // unknown.
    if (rcode == 3)
      return Make(Verdict::kNotExistDns, domain + " does not exist in DNS (NXDOMAIN)");
    if (rcode)
      return Make(Verdict::kUnknown,
                  "the DNS server answers with error code " + std::to_string(rcode));
    if (relays.empty())
      return Make(Verdict::kNotExistDns, "DNS names no mail exchanger for " + domain);
  }

  std::string failures;
  // The list cannot be empty at this point, so a limit of 1 stays in range.
  size_t limit = options.only_one_smtp ? 1 : relays.size();
  for (size_t i = 0; i < limit; ++i) {
    const std::string& host = relays[i].host;
    uint32_t addr = 0;
    // A host that is not an IPv4 literal counts as unreachable, because no further name lookup is
    // made here.
    const Exchanger* e = ParseIpv4(host, &addr) ? world.FindExchanger(addr) : nullptr;
    if (!e) {
      failures += (failures.empty() ? "" : "; ") + host + " cannot be reached";
      continue;
    }
    // Only an unreachable host or a hang-up moves on to the next relay. Silence, a refusal or an
    // answer about the mailbox ends the search, even if other relays remain.
    switch (e->behaviour) {
      case Behaviour::kSilent:
        return Make(Verdict::kUnknown,
                    "the exchanger " + host + " accepts the connection and never answers", true);
      case Behaviour::kDynamicIp:
        return Make(Verdict::kUnknown,
                    "the exchanger refuses the session in its greeting (dynamic address policy)");
      case Behaviour::kBlocklist:
        return Make(Verdict::kUnknown,
                    "the exchanger refuses the sender: block list (spamhaus.org) at MAIL FROM");
      case Behaviour::kCloseMidDialogue:
        failures +=
            (failures.empty() ? "" : "; ") + host + " hangs up at " + CloseAtName(e->close_at);
        continue;
      default:
        break;
    }
    const std::string mail_domain = world.RecipientDomain(*e, rcpt_domain);
    RecipientDecision d = world.Decide(local, mail_domain);
    if (d == RecipientDecision::kRelayDenied) {
      return Make(Verdict::kUnknown,
                  "the exchanger does not receive mail for " + mail_domain + " (relay denied)");
    }
    if (d == RecipientDecision::kUnknownUser) {
      return Make(Verdict::kNotExistSmtp,
                  "the exchanger answers RCPT TO with 550: no such mailbox");
    }
    // Comes after the unknown-user test and before the full one, as in the session: a missing
    // mailbox is reported at once, while a full one is hidden until greylisting has passed.
    if (world.GreylistDomain(mail_domain) && !options.greylist_passed) {
      return Make(Verdict::kUnknown,
                  "greylisting: 450 on the first attempt; a later recheck gets an answer");
    }
    if (d == RecipientDecision::kFull) {
      return Make(Verdict::kUnknown,
                  "the mailbox is full: 552 over quota, so its existence is not certain");
    }
    // Catch-all changes only the reason given, not the verdict.
    const DomainSpec* mail = world.MailDomain(mail_domain);
    if (mail && mail->behaviour == Behaviour::kCatchAll) {
      return Make(Verdict::kExist, "a catch-all exchanger accepts every mailbox with 250");
    }
    return Make(Verdict::kExist, "the exchanger accepts the mailbox with 250");
  }
  return Make(Verdict::kUnknown, "no exchanger could be asked: " + failures);
}

std::vector<SampleAddress> SampleAddresses(const World& world, size_t count, uint64_t seed) {
  std::vector<SampleAddress> out;
  const auto& domains = world.spec().domains;
  std::vector<const DomainSpec*> usable;
  for (const DomainSpec& d : domains) {
    // One probe settles this for the whole domain, since both outcomes that wait are decided
    // before the local part is looked at.
    if (!Predict(world, "probe@" + d.name).waits_for_timeout) usable.push_back(&d);
  }
  // Without a usable domain there is nothing to draw from, so the result is empty whatever `count`
  // says.
  if (usable.empty()) return out;
  Rng rng(seed);
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const DomainSpec& d = *usable[rng.Below(usable.size())];
    // Values 0 to 6 take a listed mailbox, or an invented one if the domain lists none; 7 and 8
    // take a "nobody" name; 9 takes a made-up subdomain. The kind does not fix the verdict, which
    // comes from Predict.
    uint64_t kind = rng.Below(10);
    std::string address;
    if (kind < 7) {
      address = (d.mailboxes.empty() ? "someone" + std::to_string(rng.Below(1000))
                                     : d.mailboxes[rng.Below(d.mailboxes.size())]) +
                "@" + d.name;
    } else if (kind < 9) {
      address = "nobody" + std::to_string(rng.Below(100000)) + "@" + d.name;
    } else {
      address = "someone@x" + std::to_string(rng.Below(100000)) + ".nowhere." + d.name;
    }
    Expectation e = Predict(world, address);
    // A skipped draw is not repeated, so the list can be shorter than `count`.
    if (e.waits_for_timeout) continue;
    out.push_back(SampleAddress{std::move(address), std::move(e)});
  }
  return out;
}

}  // namespace mailsim

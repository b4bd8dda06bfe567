/*
 * Turns a WorldSpec into the tables behind the DNS and recipient lookups. Build copies the spec,
 * and Compile then goes over its domains in passes: lower-case and check, assign loopback
 * addresses, fill the zone and the mailboxes, merge exchangers, add reverse names. The order
 * matters, because later passes rely on checked names and settled addresses. The lookups
 * afterwards only read, keyed by lower-case names. RecipientDomain settles what a recipient's
 * domain part stands for, and Decide follows aliases with MailDomain to reach the right mailbox
 * table.
 */
#include "sim/world/world.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace mailsim {
namespace {

struct BehaviourNameEntry {
  Behaviour behaviour;
  const char* name;
};

// Searched in both directions. A behaviour without a row here prints as "?" and cannot be parsed.
constexpr BehaviourNameEntry kBehaviourNames[] = {
    {Behaviour::kMailboxes, "mailboxes"},  {Behaviour::kCatchAll, "catch_all"},
    {Behaviour::kGreylist, "greylist"},    {Behaviour::kFullMailbox, "full_mailbox"},
    {Behaviour::kBlocklist, "blocklist"},  {Behaviour::kDynamicIp, "dynamic_ip"},
    {Behaviour::kSilent, "silent"},        {Behaviour::kCloseMidDialogue, "close_mid_dialogue"},
    {Behaviour::kAlias, "alias"},          {Behaviour::kAddressOnly, "address_only"},
    {Behaviour::kEmpty, "empty"},          {Behaviour::kDnsError, "dns_error"},
    {Behaviour::kDnsSilent, "dns_silent"},
};

// The position is the numeric value of CloseAt: CloseAtName indexes with it and ParseCloseAt casts
// it back, so the order must follow the enum, and the loop bound of 4 there the length.
constexpr const char* kCloseAtNames[] = {"greeting", "helo", "mail", "rcpt"};

// The part of a behaviour that shows before any recipient is named: two
// domains may share an exchanger only when this part is the same.
Behaviour SessionClass(Behaviour b) {
  switch (b) {
    // These differ from plain mailboxes only in the answer to a recipient, so they may share an
    // exchanger with them and with each other.
    case Behaviour::kCatchAll:
    case Behaviour::kGreylist:
    case Behaviour::kFullMailbox:
      return Behaviour::kMailboxes;
    default:
      return b;
  }
}

// Accepts lower-case letters only, so callers run ToLower first. `label` counts the characters
// since the last dot, which makes an empty label show as 0: "a..b" fails at the second dot, and
// "a." fails at the final return.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The count goes up only for an allowed character, and the 64th in one label fails.
    if (!ok || ++label > 63) return false;
  }
  return label != 0;
}

// Besides spaces, control characters and non-ASCII bytes, this refuses the characters that delimit
// an address in SMTP commands.
bool ValidLocalPart(const std::string& local) {
  if (local.empty() || local.size() > 64) return false;
  for (unsigned char c : local) {
    if (c <= ' ' || c >= 0x7f || c == '@' || c == '<' || c == '>') return false;
  }
  return true;
}

// Addresses handed out to domains that name no exchanger: 127.0.0.2 upward,
// never a .0 or .255 octet and never 127.0.0.1, where DNS usually lives.
class AddressPool {
 public:
  explicit AddressPool(const std::set<uint32_t>& taken) : taken_(taken) {}
  bool Next(uint32_t* out) {
    // The last address tried is 127.255.255.253.
    while (next_ < 0x7FFFFFFEu) {
      uint32_t a = next_++;
      uint32_t low = a & 0xFF;
      if (low == 0 || low == 255 || taken_.count(a)) continue;
      *out = a;
      return true;
    }
    return false;
  }

 private:
  // A reference, not a copy: the set must outlive the pool.
  const std::set<uint32_t>& taken_;
  uint32_t next_ = 0x7F000002u;
};

}  // namespace

const char* BehaviourName(Behaviour b) {
  for (const auto& e : kBehaviourNames) {
    if (e.behaviour == b) return e.name;
  }
  return "?";
}

// Case matters here, unlike in ParseCloseAt. On failure *out is left as it was.
bool ParseBehaviour(const std::string& name, Behaviour* out) {
  for (const auto& e : kBehaviourNames) {
    if (name == e.name) {
      *out = e.behaviour;
      return true;
    }
  }
  return false;
}

bool HasExchangers(Behaviour b) {
  switch (b) {
    case Behaviour::kMailboxes:
    case Behaviour::kCatchAll:
    case Behaviour::kGreylist:
    case Behaviour::kFullMailbox:
    case Behaviour::kBlocklist:
    case Behaviour::kDynamicIp:
    case Behaviour::kSilent:
    case Behaviour::kCloseMidDialogue:
      return true;
    default:
      return false;
  }
}

const char* CloseAtName(CloseAt c) {
  return kCloseAtNames[static_cast<int>(c)];
}

bool ParseCloseAt(const std::string& name, CloseAt* out) {
  std::string lower = ToLower(name);
  for (int i = 0; i < 4; ++i) {
    if (lower == kCloseAtNames[i]) {
      *out = static_cast<CloseAt>(i);
      return true;
    }
  }
  return false;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ParseIpv4(std::string_view text, uint32_t* out) {
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    uint32_t octet = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      octet = octet * 10 + static_cast<uint32_t>(text[i] - '0');
      // Checked after every digit, so a long run of digits stops before `octet` can overflow.
      if (++digits > 3 || octet > 255) return false;
      ++i;
    }
    value = (value << 8) | octet;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  *out = value;
  return true;
}

std::string FormatIpv4(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                a & 0xFF);
  return buf;
}

bool IsLoopback(uint32_t address) {
  return (address >> 24) == 127;
}

std::string ReverseName(uint32_t a) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u.in-addr.arpa", a & 0xFF, (a >> 8) & 0xFF,
                (a >> 16) & 0xFF, a >> 24);
  return buf;
}

std::shared_ptr<const World> World::Build(const WorldSpec& spec, std::string* error) {
  // The constructor is private, so std::make_shared could not call it. When Compile fails, the
  // half-filled object is dropped here and no caller sees it.
  std::shared_ptr<World> world(new World());
  world->spec_ = spec;
  if (!world->Compile(error)) return nullptr;
  return world;
}

bool World::Compile(std::string* error) {
  // Returns false so that a check can report and leave in one statement. `error` may be null.
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };

  // Names, duplicates and the fields each behaviour needs.
  std::set<uint32_t> taken;
  for (size_t i = 0; i < spec_.domains.size(); ++i) {
    DomainSpec& d = spec_.domains[i];
    d.name = ToLower(d.name);
    if (!ValidName(d.name)) return fail("bad domain name \"" + d.name + "\"");
    // The index stays valid because no later pass adds, removes or reorders domains.
    if (!domain_index_.emplace(d.name, i).second)
      return fail("domain " + d.name + " is listed twice");
    for (auto& m : d.mailboxes) {
      m = ToLower(m);
      if (!ValidLocalPart(m)) return fail("bad mailbox \"" + m + "\" in " + d.name);
    }
    for (auto& m : d.full) m = ToLower(m);
    if (d.behaviour == Behaviour::kAlias) {
      d.cname = ToLower(d.cname);
      // Only the form of the target is checked. It may name no domain of this world, in which case
      // MailDomain gives null.
      if (!ValidName(d.cname)) return fail("alias " + d.name + " needs a valid cname");
    }
    if (d.behaviour == Behaviour::kAddressOnly && d.a.empty()) {
      return fail("address_only domain " + d.name + " needs at least one A record");
    }
    // A DNS reply code has four bits here, and 0 would mean success.
    if (d.behaviour == Behaviour::kDnsError && (d.dns_rcode < 1 || d.dns_rcode > 15)) {
      return fail("dns_rcode of " + d.name + " must be 1 to 15");
    }
    if (!HasExchangers(d.behaviour) && !d.mx.empty()) {
      return fail(std::string("domain ") + d.name + " has MX records but behaviour " +
                  BehaviourName(d.behaviour) + " serves no mail");
    }
    for (auto& mx : d.mx) {
      mx.host = ToLower(mx.host);
      uint32_t addr = 0;
      // For a dotted host, `addr` now holds its address. An explicit address below overwrites it
      // and so wins over the host.
      bool dotted = ParseIpv4(mx.host, &addr);
      if (!dotted && !ValidName(mx.host))
        return fail("bad MX host \"" + mx.host + "\" in " + d.name);
      if (!mx.address.empty()) {
        if (!ParseIpv4(mx.address, &addr))
          return fail("bad MX address \"" + mx.address + "\" in " + d.name);
      } else if (!dotted) {
        return fail("MX host " + mx.host + " of " + d.name + " needs an address");
      }
      // Nothing a world serves may leave the machine.
      if (mx.listen && !IsLoopback(addr)) {
        return fail("exchanger " + FormatIpv4(addr) + " of " + d.name +
                    " is not a loopback address");
      }
      // Includes addresses that do not listen, so the pool cannot put a server on one of them.
      taken.insert(addr);
    }
  }

  // Domains with exchangers but no MX records get an address of their own.
  AddressPool pool(taken);
  for (DomainSpec& d : spec_.domains) {
    if (!HasExchangers(d.behaviour) || !d.mx.empty()) continue;
    uint32_t addr = 0;
    if (!pool.Next(&addr)) return fail("out of loopback addresses");
    MxSpec mx;
    mx.preference = 10;
    // A dotted host without a separate address marks the exchanger as unnamed, and the exchanger
    // pass below makes up a name for it.
    mx.host = FormatIpv4(addr);
    d.mx.push_back(mx);
  }

  // The zone: one entry per domain, then the exchangers' names.
  boxes_.resize(spec_.domains.size());
  for (size_t i = 0; i < spec_.domains.size(); ++i) {
    const DomainSpec& d = spec_.domains[i];
    ZoneName& z = zone_[d.name];
    z.latency_ms = d.dns_latency_ms;
    z.a_in_mx_answer = d.a_in_mx_answer;
    for (const auto& text : d.a) {
      uint32_t addr = 0;
      if (!ParseIpv4(text, &addr)) return fail("bad A record \"" + text + "\" in " + d.name);
      z.a.push_back(addr);
    }
    switch (d.behaviour) {
      case Behaviour::kAlias:
        z.cname = d.cname;
        break;
      case Behaviour::kDnsError:
        z.rcode = d.dns_rcode;
        break;
      case Behaviour::kDnsSilent:
        z.drop = true;
        break;
      // The rest need no special mark. An empty domain still has its zone entry, so the name
      // exists but has no records unless the spec gives it some.
      default:
        break;
    }
    for (const auto& mx : d.mx) z.mx.emplace_back(mx.preference, mx.host);
    if (d.null_mx) {
      if (d.behaviour != Behaviour::kEmpty || !d.mx.empty())
        return fail("null_mx of " + d.name + " needs the empty behaviour and no mx");
      z.mx.emplace_back(0, "");  // the root name: one zero byte on the wire
    }

    // A full_mailbox domain that lists no full ones has all its mailboxes full. With mailboxes {a,
    // b} and full {b}, only b is full.
    bool all_full = d.behaviour == Behaviour::kFullMailbox && d.full.empty();
    for (const auto& m : d.mailboxes) boxes_[i][m] = all_full;
    for (const auto& m : d.full) {
      auto it = boxes_[i].find(m);
      if (it == boxes_[i].end())
        return fail("full mailbox " + m + " of " + d.name + " is not one of its mailboxes");
      it->second = true;
    }
  }

  for (const DomainSpec& d : spec_.domains) {
    for (const auto& mx : d.mx) {
      uint32_t addr = 0;
      // Cannot fail for an entry that passed the first pass or came from the pool.
      if (!ParseIpv4(mx.address.empty() ? mx.host : mx.address, &addr)) continue;
      bool named = !mx.address.empty();
      if (named) {
        ZoneName& host = zone_[mx.host];
        // Several domains may name the same host, and each address should appear once in its
        // answer.
        if (std::find(host.a.begin(), host.a.end(), addr) == host.a.end()) host.a.push_back(addr);
      }
      // Such a host keeps its MX and A records but gets no exchanger.
      if (!mx.listen) continue;
      auto found = exchanger_index_.find(addr);
      if (found != exchanger_index_.end()) {
        Exchanger& e = exchangers_[found->second];
        bool same = SessionClass(e.behaviour) == SessionClass(d.behaviour) &&
                    e.latency_ms == d.latency_ms && e.pipelining == d.pipelining &&
                    (d.behaviour != Behaviour::kCloseMidDialogue || e.close_at == d.close_at);
        if (!same)
          return fail("exchanger " + FormatIpv4(addr) +
                      " is shared by domains that behave differently");
        // A name starting with "mx-" is taken for a made-up one and gives way to the host name
        // from the spec. Any other name stays, so the first one wins.
        if (named && e.host_name.rfind("mx-", 0) == 0) e.host_name = mx.host;
        continue;
      }
      Exchanger e;
      e.address = addr;
      e.behaviour = SessionClass(d.behaviour);
      e.close_at = d.close_at;
      e.latency_ms = d.latency_ms;
      e.pipelining = d.pipelining;
      e.home_domain = d.name;
      if (named) {
        e.host_name = mx.host;
      } else {
        std::string dashed = FormatIpv4(addr);
        for (char& c : dashed) {
          if (c == '.') c = '-';
        }
        e.host_name = "mx-" + dashed + ".mailsim.test";
      }
      // The size before the push is the index of the new entry, so this has to come first. Indexes
      // are kept rather than pointers because the vector may move while it grows.
      exchanger_index_.emplace(addr, exchangers_.size());
      exchangers_.push_back(e);
    }
  }

  // Forward-confirmed reverse names for every exchanger, then the extras.
  for (const Exchanger& e : exchangers_) {
    // Waits until all domains are merged, since a later one can still change host_name.
    zone_[ReverseName(e.address)].ptr = e.host_name;
    ZoneName& host = zone_[e.host_name];
    if (std::find(host.a.begin(), host.a.end(), e.address) == host.a.end())
      host.a.push_back(e.address);
  }
  // Applied last, so an entry of the spec replaces the reverse name made for an exchanger. No
  // matching A record is added for these names.
  for (const auto& [text, name] : spec_.ptr) {
    uint32_t addr = 0;
    if (!ParseIpv4(text, &addr)) return fail("bad PTR address \"" + text + "\"");
    std::string lower = ToLower(name);
    if (!ValidName(lower)) return fail("bad PTR name \"" + name + "\"");
    zone_[ReverseName(addr)].ptr = lower;
  }
  return true;
}

const ZoneName* World::FindName(std::string_view lower_name) const {
  auto it = zone_.find(std::string(lower_name));
  return it == zone_.end() ? nullptr : &it->second;
}

const DomainSpec* World::FindDomain(std::string_view lower_name) const {
  auto it = domain_index_.find(std::string(lower_name));
  return it == domain_index_.end() ? nullptr : &spec_.domains[it->second];
}

const DomainSpec* World::MailDomain(std::string_view lower_name) const {
  const DomainSpec* d = FindDomain(lower_name);
  // The hop limit ends a CNAME loop. A chain that is still at an alias after 8 hops fails the test
  // below and gives null.
  for (int hops = 0; d && d->behaviour == Behaviour::kAlias && hops < 8; ++hops)
    d = FindDomain(d->cname);
  return d && HasExchangers(d->behaviour) ? d : nullptr;
}

const Exchanger* World::FindExchanger(uint32_t address) const {
  auto it = exchanger_index_.find(address);
  return it == exchanger_index_.end() ? nullptr : &exchangers_[it->second];
}

RecipientDecision World::Decide(std::string_view local, std::string_view domain) const {
  const DomainSpec* d = MailDomain(ToLower(domain));
  if (!d) return RecipientDecision::kRelayDenied;
  // Decided before the table is read, so a catch_all domain needs no mailboxes.
  if (d->behaviour == Behaviour::kCatchAll) return RecipientDecision::kAccept;
  // MailDomain returns a pointer into spec_.domains, so the distance from its start is the
  // domain's index. This holds because the vector no longer changes after Build.
  const auto& boxes = boxes_[static_cast<size_t>(d - spec_.domains.data())];
  auto it = boxes.find(ToLower(local));
  if (it == boxes.end()) return RecipientDecision::kUnknownUser;
  return it->second ? RecipientDecision::kFull : RecipientDecision::kAccept;
}

std::string World::RecipientDomain(const Exchanger& exchanger, std::string_view domain) const {
  std::string_view literal = domain;
  // Strips the brackets of an address literal, needing at least one character between them. A
  // literal for another address keeps its brackets in the result; no domain name can contain them,
  // so Decide answers kRelayDenied.
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  uint32_t addr = 0;
  if (domain.empty() || (ParseIpv4(literal, &addr) && addr == exchanger.address))
    return exchanger.home_domain;
  return ToLower(domain);
}

const DomainSpec* World::GreylistDomain(std::string_view domain) const {
  // Follows aliases as Decide does, so a recipient at an alias gets the greylisting settings of
  // the target.
  const DomainSpec* d = MailDomain(ToLower(domain));
  return d && d->behaviour == Behaviour::kGreylist ? d : nullptr;
}

}  // namespace mailsim

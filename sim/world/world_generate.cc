/*
 * Builds a WorldSpec from a few sizes and a seed. GenerateWorld first draws a behaviour for each
 * domain, then sizes a pool of exchanger addresses per session behaviour, deals the addresses out
 * in turn, and last fills in what aliases, address-only and DNS-error domains need. All random
 * draws come from one generator in a fixed order, so adding or moving a draw changes the world a
 * seed gives. The result is a plain spec, which World::Build still has to check.
 */
#include "sim/world/world_generate.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "sim/world/rng.h"
#include "sim/world/world.h"

namespace mailsim {
namespace {

// The groups must match what World lets share an exchanger, because domains of one pool get the
// same addresses. The default also catches behaviours without exchangers, so callers ask
// HasExchangers first. Results index arrays of kPools entries.
int PoolOf(Behaviour b) {
  switch (b) {
    case Behaviour::kBlocklist:
      return 1;
    case Behaviour::kDynamicIp:
      return 2;
    case Behaviour::kSilent:
      return 3;
    case Behaviour::kCloseMidDialogue:
      return 4;
    default:
      return 0;  // the four mailbox behaviours share exchangers
  }
}

constexpr int kPools = 5;

}  // namespace

std::map<Behaviour, uint32_t> DefaultMix() {
  // The weights add up to 96, not 100, so mailboxes get 60/96, or 62.5 percent.
  return {{Behaviour::kMailboxes, 60},       {Behaviour::kCatchAll, 8},
          {Behaviour::kGreylist, 6},         {Behaviour::kFullMailbox, 4},
          {Behaviour::kBlocklist, 4},        {Behaviour::kDynamicIp, 4},
          {Behaviour::kCloseMidDialogue, 3}, {Behaviour::kAlias, 4},
          {Behaviour::kAddressOnly, 2},      {Behaviour::kDnsError, 1}};
}

bool ParseMix(const std::string& text, std::map<Behaviour, uint32_t>* out, std::string* error) {
  std::map<Behaviour, uint32_t> mix;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    // The last item ends at the end of the text, and `pos` then moves past it and stops the loop.
    // One trailing comma is accepted, but an empty item in the middle is an error.
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    size_t eq = item.find('=');
    Behaviour b;
    if (eq == std::string::npos || !ParseBehaviour(item.substr(0, eq), &b)) {
      if (error) *error = "bad mix item \"" + item + "\" (want behaviour=weight)";
      return false;
    }
    std::string number = item.substr(eq + 1);
    // Six digits at most keep std::stoul from going out of range.
    if (number.empty() || number.size() > 6 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
      if (error) *error = "bad weight in \"" + item + "\"";
      return false;
    }
    // When a behaviour is named twice, the last weight counts.
    mix[b] = static_cast<uint32_t>(std::stoul(number));
  }
  uint64_t total = 0;
  for (const auto& [b, w] : mix) total += w;
  // Also the result for an empty text.
  if (total == 0) {
    if (error) *error = "the mix has no weight at all";
    return false;
  }
  *out = std::move(mix);
  return true;
}

std::string GeneratedDomainName(const GenerateOptions& options, uint32_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "d%05u.", i);
  return buf + options.suffix;
}

std::string GeneratedMailboxName(const GenerateOptions&, uint32_t j) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user%03u", j);
  return buf;
}

WorldSpec GenerateWorld(const GenerateOptions& options) {
  std::map<Behaviour, uint32_t> mix = options.mix.empty() ? DefaultMix() : options.mix;
  std::vector<std::pair<Behaviour, uint64_t>> cumulative;
  uint64_t total = 0;
  for (const auto& [b, w] : mix) {
    if (w == 0) continue;
    total += w;
    // Stores running upper bounds. Weights 60 and 10 give bounds 60 and 70: a draw of 59 picks the
    // first behaviour, a draw of 60 the second.
    cumulative.emplace_back(b, total);
  }
  // A mix with only zero weights falls back to plain mailboxes, so that there is something to draw
  // from.
  if (total == 0) cumulative.emplace_back(Behaviour::kMailboxes, total = 1);

  Rng rng(options.seed);
  WorldSpec spec;
  spec.domains.resize(options.domains);
  int pool_members[kPools] = {};
  for (uint32_t i = 0; i < options.domains; ++i) {
    uint64_t r = rng.Below(total);
    Behaviour b = cumulative.back().first;
    for (const auto& [candidate, upto] : cumulative) {
      if (r < upto) {
        b = candidate;
        break;
      }
    }
    DomainSpec& d = spec.domains[i];
    d.name = GeneratedDomainName(options, i + 1);
    d.behaviour = b;
    d.latency_ms = options.latency_ms;
    d.dns_latency_ms = options.dns_latency_ms;
    d.pipelining = options.pipelining;
    if (HasExchangers(b)) {
      ++pool_members[PoolOf(b)];
      // A catch_all domain accepts any recipient, so a list would never be read.
      if (b != Behaviour::kCatchAll) {
        for (uint32_t j = 1; j <= options.mailboxes; ++j)
          d.mailboxes.push_back(GeneratedMailboxName(options, j));
      }
    }
  }

  // Exchanger addresses: each pool gets a block of its own, in pool order.
  uint32_t pool_size[kPools], pool_base[kPools];
  uint32_t next = 0;
  // A setting of 0 counts as 1, since the pool size is used as a divisor below.
  uint32_t per = options.exchangers_per_behaviour ? options.exchangers_per_behaviour : 1;
  for (int p = 0; p < kPools; ++p) {
    // Never more addresses than domains to use them. A pool without members has size 0, but then
    // no domain divides by it.
    pool_size[p] = std::min<uint32_t>(static_cast<uint32_t>(pool_members[p]), per);
    pool_base[p] = next;
    next += pool_size[p];
  }
  auto address = [](uint32_t n) {
    // n-th address from 127.0.0.2 upward, skipping .0 and .255 octets.
    return FormatIpv4(0x7F000000u + n / 253 * 256 + 2 + n % 253);
  };

  int pool_next[kPools] = {};
  std::vector<uint32_t> mail_domains;
  for (uint32_t i = 0; i < options.domains; ++i) {
    DomainSpec& d = spec.domains[i];
    if (HasExchangers(d.behaviour)) {
      int p = PoolOf(d.behaviour);
      // Deals the pool's addresses out in turn, starting over when they run out.
      uint32_t k = static_cast<uint32_t>(pool_next[p]++) % pool_size[p];
      d.mx.push_back(MxSpec{10, address(pool_base[p] + k), "", true});
      // Every fifth domain has a backup exchanger, as many real domains do.
      if (pool_size[p] > 1 && i % 5 == 4) {
        d.mx.push_back(MxSpec{20, address(pool_base[p] + (k + 1) % pool_size[p]), "", true});
      }
      if (d.behaviour == Behaviour::kMailboxes) mail_domains.push_back(i);  // alias targets
    }
  }
  // A pass of its own, because an alias may point to a domain later in the list.
  for (uint32_t i = 0; i < options.domains; ++i) {
    DomainSpec& d = spec.domains[i];
    switch (d.behaviour) {
      case Behaviour::kAlias:
        if (mail_domains.empty()) {
          // An alias without a cname would be refused by World::Build.
          d.behaviour = Behaviour::kEmpty;
        } else {
          d.cname = spec.domains[mail_domains[rng.Below(mail_domains.size())]].name;
        }
        break;
      case Behaviour::kAddressOnly:
        // In the MX answer, so that a client needs no other resolver to
        // find that no mail server listens at the address.
        d.a.push_back("127.255.255.254");
        d.a_in_mx_answer = true;
        break;
      case Behaviour::kDnsError:
        // SERVFAIL, the DNS code for a server failure.
        d.dns_rcode = 2;
        break;
      default:
        break;
    }
  }
  return spec;
}

}  // namespace mailsim

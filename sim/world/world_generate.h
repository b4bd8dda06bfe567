// Worlds made by size, for benchmarks: N domains of M mailboxes each, with
// a seeded mix of behaviours. The same options always give the same world.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sim/world/world_spec.h"

namespace mailsim {

struct GenerateOptions {
  uint32_t domains = 1000;
  uint32_t mailboxes = 100;  // per domain with mailboxes: user001 ... userNNN
  uint64_t seed = 1;
  // Relative weights of the behaviours; a missing behaviour has weight 0.
  // Empty: DefaultMix().
  std::map<Behaviour, uint32_t> mix;
  uint32_t latency_ms = 0;          // every SMTP reply of every exchanger
  uint32_t dns_latency_ms = 0;      // every DNS answer
  bool pipelining = true;           // every exchanger lists PIPELINING
  std::string suffix = "sim.test";  // domains are d00001.<suffix>, d00002.<suffix>, ...
  // Domains of one session behaviour share at most this many exchangers.
  uint32_t exchangers_per_behaviour = 64;
};

// Mostly mailbox domains, a few of every other behaviour, and none of
// those that only end with a client's time-out (silent, dns_silent) or send
// a client to the system's resolver (empty: the domain itself becomes the
// relay): a benchmark that wants them asks for them.
std::map<Behaviour, uint32_t> DefaultMix();

// Parses "mailboxes=60,catch_all=10,silent=0". False on an unknown name or
// a bad number.
bool ParseMix(const std::string& text, std::map<Behaviour, uint32_t>* out, std::string* error);

WorldSpec GenerateWorld(const GenerateOptions& options);

// The name of generated domain i (1-based) and mailbox j (1-based).
std::string GeneratedDomainName(const GenerateOptions& options, uint32_t i);
std::string GeneratedMailboxName(const GenerateOptions& options, uint32_t j);

}  // namespace mailsim

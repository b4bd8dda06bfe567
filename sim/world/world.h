// A checked world: the lookup tables that the DNS and SMTP servers and the
// verdict predictor read. Immutable once built, so any number of threads
// may read it without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sim/world/world_spec.h"

namespace mailsim {

// The records of one DNS name.
struct ZoneName {
  std::vector<std::pair<uint16_t, std::string>> mx;  // (preference, exchange)
  std::string cname;
  std::vector<uint32_t> a;  // IPv4, host byte order
  std::string ptr;
  bool a_in_mx_answer = false;
  int rcode = 0;      // non-zero: every query gets this reply code
  bool drop = false;  // never answered
  uint32_t latency_ms = 0;
};

// One SMTP server: a loopback address and how the sessions there go.
struct Exchanger {
  uint32_t address = 0;                         // IPv4, host byte order
  std::string host_name;                        // the name it greets with (also its PTR name)
  Behaviour behaviour = Behaviour::kMailboxes;  // session-level part only
  CloseAt close_at = CloseAt::kRcpt;
  uint32_t latency_ms = 0;
  bool pipelining = true;  // see DomainSpec::pipelining
  // The first domain that names this exchanger: where a recipient without a
  // domain, or with the exchanger's own address as domain, is looked up
  // (as a mail server appends its own domain).
  std::string home_domain;
};

// What an exchanger says to one RCPT TO, before greylisting.
enum class RecipientDecision {
  kAccept,       // 250
  kUnknownUser,  // 550
  kFull,         // 552 over quota
  kRelayDenied,  // 554: the domain is not one of ours
};

class World {
 public:
  // Checks `spec` and builds the tables. On failure returns null and puts a
  // one-line reason into *error.
  static std::shared_ptr<const World> Build(const WorldSpec& spec, std::string* error);

  const WorldSpec& spec() const { return spec_; }
  // Lower-case DNS name -> records. Null when the name does not exist.
  const ZoneName* FindName(std::string_view lower_name) const;
  // The domain of that (lower-case) name, or null.
  const DomainSpec* FindDomain(std::string_view lower_name) const;
  // The domain that receives mail for `lower_name`: the domain itself, or
  // the end of its CNAME chain; null when that is no domain with exchangers.
  const DomainSpec* MailDomain(std::string_view lower_name) const;
  const std::vector<Exchanger>& exchangers() const { return exchangers_; }
  const Exchanger* FindExchanger(uint32_t address) const;

  // The mailbox part of the decision for local@domain (both any case).
  RecipientDecision Decide(std::string_view local, std::string_view domain) const;
  // The domain a recipient's domain part stands for at `exchanger`: the
  // exchanger's home domain for an empty part, "[127.0.0.2]" or "127.0.0.2"
  // naming the exchanger itself; otherwise the part, lower-cased.
  std::string RecipientDomain(const Exchanger& exchanger, std::string_view domain) const;
  // The domain whose greylisting applies to a recipient in `domain`, or
  // null when it is not greylisted.
  const DomainSpec* GreylistDomain(std::string_view domain) const;

 private:
  World() = default;
  bool Compile(std::string* error);

  WorldSpec spec_;  // names lower-cased, exchangers assigned
  std::unordered_map<std::string, ZoneName> zone_;
  std::unordered_map<std::string, size_t> domain_index_;
  std::vector<Exchanger> exchangers_;
  std::unordered_map<uint32_t, size_t> exchanger_index_;
  // Per domain index: lower-case mailboxes and full mailboxes.
  std::vector<std::unordered_map<std::string, bool>> boxes_;  // local -> full
};

// Small helpers shared by the servers and the tests.
std::string ToLower(std::string_view s);
// Dotted quad -> host-order address. False for anything else.
bool ParseIpv4(std::string_view text, uint32_t* out);
std::string FormatIpv4(uint32_t address);
bool IsLoopback(uint32_t address);
// "4.3.2.1.in-addr.arpa" for 1.2.3.4.
std::string ReverseName(uint32_t address);

}  // namespace mailsim

// The description of a simulated mail world: which domains exist, how their
// DNS answers look and how their mail exchangers behave.
//
// A WorldSpec is plain data. It comes from a JSON file (world_json.h), from
// the generator (world_generate.h) or from the built-in demo (demo_world.h);
// World (world.h) checks it and builds the lookup tables the servers use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mailsim {

// What a domain does. The first group has mail exchangers that mailsim
// serves; the second group exists only in DNS.
enum class Behaviour {
  kMailboxes,         // listed mailboxes get 250, every other one 550
  kCatchAll,          // every recipient gets 250
  kGreylist,          // 450 on the first try, then as kMailboxes
  kFullMailbox,       // listed mailboxes get 552 "over quota", others 550
  kBlocklist,         // MAIL FROM refused with a block-list (spamhaus.org) reply
  kDynamicIp,         // 554 greeting about dynamically assigned addresses
  kSilent,            // accepts the connection, never says a word
  kCloseMidDialogue,  // hangs up without a reply at one command
  kAlias,             // a CNAME to another name
  kAddressOnly,       // A records only, no MX
  kEmpty,             // the name exists, with no records at all
  kDnsError,          // every query gets the reply code `dns_rcode`
  kDnsSilent,         // queries are never answered
};

// Behaviour <-> the names used in JSON files and on the command line
// ("mailboxes", "catch_all", ...). ParseBehaviour returns false for an
// unknown name.
const char* BehaviourName(Behaviour b);
bool ParseBehaviour(const std::string& name, Behaviour* out);
// True for the behaviours whose exchangers mailsim serves over SMTP.
bool HasExchangers(Behaviour b);

// What a greylisting domain remembers a first attempt by.
enum class GreylistKey { kRecipient, kSenderRecipient };

// The command at which a kCloseMidDialogue exchanger hangs up (instead of
// replying to it). kGreeting closes right after the connection is accepted.
enum class CloseAt { kGreeting, kHelo, kMail, kRcpt };

const char* CloseAtName(CloseAt c);
bool ParseCloseAt(const std::string& name, CloseAt* out);

// One MX record of a domain.
struct MxSpec {
  uint16_t preference = 10;
  // The exchange name put in the MX record: a dotted loopback address
  // ("127.0.0.2", which a client can reach without any resolver), or a host
  // name, which then needs `address`.
  std::string host;
  // Where the exchanger listens. Empty: `host`, which must then be a dotted
  // address. A host name gets an A record with this address.
  std::string address;
  // False: the record is published but nothing listens there (a dead relay).
  bool listen = true;
};

struct DomainSpec {
  std::string name;  // e.g. "alpha.test"; compared without regard to case
  Behaviour behaviour = Behaviour::kMailboxes;
  std::vector<std::string> mailboxes;  // local parts that exist
  // kFullMailbox, or any domain with mailboxes: local parts that are over
  // quota. Empty for kFullMailbox means every listed mailbox is full.
  std::vector<std::string> full;
  GreylistKey greylist_key = GreylistKey::kRecipient;
  // A retry passes greylisting once this much time has gone by since the
  // first attempt (0: any later attempt passes).
  uint32_t greylist_retry_after_ms = 0;
  CloseAt close_at = CloseAt::kRcpt;
  // Replies that replace the usual ones at RCPT TO (whole reply lines, such
  // as "550 5.7.1 <x>: Helo command rejected: Host not found"): `rcpt_reply`
  // for a recipient that would be accepted (a policy refusal that says
  // nothing about the mailbox), `full_reply` for a full mailbox (one without
  // the words "over quota"). Empty: the behaviour's own reply.
  std::string rcpt_reply;
  std::string full_reply;
  // The MX answer is the null MX of RFC 7505 (preference 0, exchange "."):
  // the domain says it accepts no mail. Only with the `empty` behaviour.
  bool null_mx = false;
  uint32_t latency_ms = 0;      // before every SMTP reply, the greeting included
  uint32_t dns_latency_ms = 0;  // before every DNS answer about this name
  // The domain's exchangers list PIPELINING in their EHLO reply and answer
  // commands sent together each `latency_ms` after it arrived; false: no
  // PIPELINING, and every command waits for the reply to the one before.
  bool pipelining = true;
  // MX records. Empty for a behaviour with exchangers: one is assigned from
  // the free loopback addresses (127.0.0.2 upward), preference 10.
  std::vector<MxSpec> mx;
  std::string cname;           // kAlias: the target name
  std::vector<std::string> a;  // A records (kAddressOnly, or any name)
  // The A records are also put in the answer to an MX query, as a few
  // servers do; a client then takes them as relays.
  bool a_in_mx_answer = false;
  int dns_rcode = 2;  // kDnsError: the reply code (1-15), default SERVFAIL
};

struct WorldSpec {
  std::vector<DomainSpec> domains;
  // Extra reverse records: dotted IPv4 address -> name. Every served
  // exchanger gets one anyway.
  std::map<std::string, std::string> ptr;
};

}  // namespace mailsim

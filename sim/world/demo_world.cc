/*
 * Fills in a fixed DemoWorld: first the mail domains with their behaviours and mailboxes, then the
 * sample addresses with the verdict expected for each and the reason. Nothing is simulated here;
 * the result is plain data, built afresh on every call. The two tables depend on each other, so a
 * change to a domain calls for a look at the sample addresses that use it.
 */
#include "sim/world/demo_world.h"

namespace mailsim {
namespace {

// Sets the fields common to the domains; the rest keep the defaults of DomainSpec until the caller
// changes them.
DomainSpec Domain(const char* name, Behaviour b, std::vector<std::string> mailboxes = {}) {
  DomainSpec d;
  d.name = name;
  d.behaviour = b;
  d.mailboxes = std::move(mailboxes);
  return d;
}

}  // namespace

DemoWorld BuiltinDemoWorld() {
  DemoWorld demo;
  std::vector<DomainSpec>& domains = demo.spec.domains;

  // Sample verdicts rest on this list: alice must be in it, nobody must not, and bob is also what
  // the alias domain's sample relies on.
  domains.push_back(Domain("good.example.test", Behaviour::kMailboxes, {"alice", "bob", "carol"}));
  domains.push_back(Domain("catchall.example.test", Behaviour::kCatchAll));
  DomainSpec grey = Domain("greylist.example.test", Behaviour::kGreylist, {"gina"});
  grey.greylist_retry_after_ms = 0;
  // push_back stores a copy, so the extra fields have to be set before it, here and for the
  // domains below.
  domains.push_back(grey);
  domains.push_back(Domain("full.example.test", Behaviour::kFullMailbox, {"fred"}));
  domains.push_back(Domain("blocked.example.test", Behaviour::kBlocklist, {"boris"}));
  domains.push_back(Domain("dynamic.example.test", Behaviour::kDynamicIp, {"dina"}));
  domains.push_back(Domain("silent.example.test", Behaviour::kSilent, {"sam"}));
  DomainSpec hangup = Domain("hangup.example.test", Behaviour::kCloseMidDialogue, {"hank"});
  hangup.close_at = CloseAt::kRcpt;
  domains.push_back(hangup);
  DomainSpec slow = Domain("slow.example.test", Behaviour::kMailboxes, {"sloane"});
  // A check that reads the greeting and the replies to HELO, MAIL FROM and RCPT TO waits 4 x 250 =
  // 1000 ms for them, besides any DNS delay, so a client's time-outs must allow for that.
  slow.latency_ms = 250;
  slow.dns_latency_ms = 100;
  domains.push_back(slow);
  DomainSpec backup = Domain("backup.example.test", Behaviour::kMailboxes, {"bea"});
  // Mail clients try the lowest preference first, so 10 comes before 20 and the check has to move
  // on from the exchanger that is down.
  backup.mx = {MxSpec{10, "127.0.0.250", "", false}, MxSpec{20, "127.0.0.251", "", true}};
  domains.push_back(backup);
  DomainSpec alias = Domain("alias.example.test", Behaviour::kAlias);
  // This domain lists no mailboxes of its own: the CNAME leads to the target's exchanger, whose
  // mailboxes decide.
  alias.cname = "good.example.test";
  domains.push_back(alias);
  DomainSpec web = Domain("web.example.test", Behaviour::kAddressOnly);
  // The address is handed out in the MX answer itself, so a client needs no
  // other resolver to find that nothing listens there.
  web.a = {"127.0.0.252"};
  web.a_in_mx_answer = true;
  domains.push_back(web);

  // The last field stays false except for the silent domain. nowhere.example.test must have no
  // entry among the domains above, or its NXDOMAIN verdict would no longer hold.
  demo.addresses = {
      {"alice@good.example.test", Verdict::kExist,
       "the exchanger accepts RCPT TO with 250: the mailbox exists"},
      {"nobody@good.example.test", Verdict::kNotExistSmtp,
       "the exchanger answers RCPT TO with 550 (user unknown): the mailbox does not exist"},
      {"anyone@catchall.example.test", Verdict::kExist,
       "a catch-all domain accepts every mailbox, so 250 proves nothing more than that mail would "
       "be taken"},
      {"gina@greylist.example.test", Verdict::kUnknown,
       "greylisting: 450 \"try again later\" on the first attempt; a recheck gets 250 (Exist)"},
      {"fred@full.example.test", Verdict::kUnknown,
       "552 mailbox full, over quota: the mailbox is there but the answer is not a clear yes or "
       "no"},
      {"boris@blocked.example.test", Verdict::kUnknown,
       "MAIL FROM is refused because the checking host is on a block list (spamhaus.org): nothing "
       "can be asked"},
      {"dina@dynamic.example.test", Verdict::kUnknown,
       "the greeting is a 554 refusal of connections from dynamically assigned addresses"},
      {"hank@hangup.example.test", Verdict::kUnknown,
       "the exchanger hangs up when RCPT TO is sent, and there is no other exchanger to ask"},
      {"sloane@slow.example.test", Verdict::kExist,
       "a slow exchanger (250 ms before every reply) still accepts the mailbox with 250"},
      {"bea@backup.example.test", Verdict::kExist,
       "the preferred exchanger is down; the backup exchanger (MX 20) accepts the mailbox"},
      {"bob@alias.example.test", Verdict::kExist,
       "the domain is a CNAME of good.example.test, whose exchanger accepts the mailbox"},
      {"someone@web.example.test", Verdict::kUnknown,
       "the domain has no MX record, only an address (A record) where no mail server listens"},
      {"ghost@nowhere.example.test", Verdict::kNotExistDns,
       "DNS says the domain does not exist (NXDOMAIN)"},
      {"not-an-address", Verdict::kBadSyntax,
       "the line holds no address of the form mailbox@domain"},
      {"sam@silent.example.test", Verdict::kUnknown,
       "the exchanger accepts the connection and never answers; only the check's time-out ends the "
       "wait",
       true},
  };
  return demo;
}

}  // namespace mailsim

// orblib::Verifier: the library's C++ interface for programs written today.
//
// A Verifier checks address lines on worker threads of its own and hands
// every result back as a value, through a callback or a future: nothing is
// polled. Each call carries its options (sender, greeting name, time-out,
// DNS servers, proxy, ...); what a call leaves unset comes from the
// Verifier's defaults, then from the process's settings as they are when the
// check starts. No call changes the process's settings.
//
//   orblib::Verifier verifier;
//   orblib::CheckOptions options;
//   options.sender = "probe@example.org";
//   options.timeout = std::chrono::seconds(30);
//   orblib::Result r = verifier.Check("Jane <jane@example.org>", options).get();
//   std::cout << orblib::CodeName(r.code) << ": " << r.comment << "\n";
//
// Lines given together to CheckAll/SubmitAll are grouped by domain for the
// caller: the addresses of one domain share one SMTP session, up to
// `group_size` of them. A check ends by itself at its time-out (the result
// says timed_out) and at once on Stop.
//
// This header brings in nothing of the classic interface (email.h,
// control.h): every name is inside namespace orblib. All texts are UTF-8.
//
// Threads: every member may be called from any thread. Callbacks run on the
// Verifier's delivery thread, one at a time, never under a library lock; a
// callback may start new checks or stop others, but must not destroy its
// Verifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orblib/export.h"

namespace orblib {

// What a check found. The numbers are those of the classic EmailResult.
enum class Code : int {
  kExists = 0,        // the exchanger accepted the mailbox
  kBadSyntax = 1,     // no address could be read from the line
  kNotExistDns = 2,   // DNS says the domain has no mail exchanger
  kNotExistSmtp = 3,  // an exchanger refused the mailbox
  kUnknown = 4,       // no definite answer (refused session, silence, time-out, stop)
  kFiltered = 5,      // left out by a host's filter
};

// "exists", "bad_syntax", "not_exist_dns", "not_exist_smtp", "unknown",
// "filtered" (stable words for programs and files).
ORBLIB_API const char* CodeName(Code code);

// Whether the exchanger accepts any mailbox of the domain.
enum class CatchAll : int {
  kNotProbed = 0,  // not asked (the probe was not requested or is not available)
  kNo = 1,
  kYes = 2,
};

// A Socks5 proxy for one check.
struct Proxy {
  std::string host;  // empty: no proxy, connect directly
  uint16_t port = 1080;
  std::string login;     // with a password: user name and password
  std::string password;  // authentication; both empty: none
  bool dns_through_proxy = true;  // false: DNS queries go directly
};

// The options of one call. Unset fields come from the Verifier's defaults,
// then from the process's settings (the names in brackets).
struct CheckOptions {
  std::optional<std::string> sender;         // MAIL FROM (YourEmail)
  std::optional<std::string> greeting_name;  // HELO/EHLO name, used as given (YourDomain/DetectDomain)
  // Limit of a whole check, from its start; zero for none (Timeout, minutes).
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> primary_dns;    // "host" or "host:port" (PrimaryDNS)
  std::optional<std::string> secondary_dns;  // (SecondaryDNS)
  std::optional<Proxy> proxy;                // (UseSocks5, Socks5Addr, ..., UseMapping)
  std::optional<bool> keep_log;              // (LogsOff inverted)
  // Addresses of one domain asked in one session, 1-100; 1 checks each
  // alone (MultipleCheck, MultipleEmails).
  std::optional<int> group_size;
  std::optional<bool> only_first_exchanger;  // (OnlyOneSmtp)
  std::optional<bool> use_vrfy;              // (UseVrfy)
  std::optional<bool> direct_delivery;       // (DirectDelivery)
  std::optional<bool> use_cache;             // (DontUseCache inverted)
  // Ask the exchanger once per domain about a mailbox that cannot exist as
  // well, to tell a catch-all domain (Result::catch_all; kNotProbed when
  // not asked, reason "catch_all" when it accepts anything).
  std::optional<bool> catch_all_probe;
  // Hold addresses to RFC 5321 after the lenient line reader (dot-string or
  // quoted local part of at most 64 octets, labels of at most 63, a domain
  // of at most 255): others end as kBadSyntax; a quoted local part the line
  // holds whole is asked with its quotes.
  std::optional<bool> strict_local_parts;
};

// The outcome of one check; every text is UTF-8.
// Offline flags of an address, from the library's lists (see
// GetAddressQuality in orblib/extensions.h); they never change a result.
struct AddressQuality {
  bool disposable = false;     // the domain or a domain above it is a throw-away one
  bool role = false;           // the local part (no +tag, any case) names a function
  bool free_provider = false;  // the domain is a free mail provider
  // The address with its domain corrected, when the domain is one edit from
  // a well-known mail domain and the check found no exchanger for it.
  std::string suggestion;
};

struct Result {
  std::string line;     // the line as given
  std::string address;  // the address read from it ("" when none)
  Code code = Code::kUnknown;
  // Why, in one word of the library's fixed vocabulary (extensions.h,
  // "Verdicts"): "mailbox_exists", "mailbox_full", "greylisted", "syntax",
  // "check_timeout", "stopped", ...
  std::string reason;
  CatchAll catch_all = CatchAll::kNotProbed;
  std::string comment;    // one line for people, as the classic comment
  std::string log;        // the verification log, lines ended by "\n"; "" when not kept
  std::string exchanger;  // the exchanger that answered ("" when none did)
  std::string reply;      // its reply to RCPT TO (or to the session) as said
  bool timed_out = false;
  bool stopped = false;
  AddressQuality quality;  // none when no address was read
};

using CheckId = uint64_t;
// Called once per check with its id and result.
using ResultCallback = std::function<void(CheckId id, const Result& result)>;

struct VerifierOptions {
  // Checks (groups) that run at once; 0: the Threads setting.
  int max_parallel = 0;
  // Options for every call that leaves a field unset.
  CheckOptions defaults;
};

class ORBLIB_API Verifier {
 public:
  explicit Verifier(VerifierOptions options = {});
  // Stops every check that has not delivered yet (their callbacks still run,
  // with `stopped`) and returns once no callback runs any more.
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Starts one check; `done` gets its result.
  CheckId Submit(std::string line, ResultCallback done, const CheckOptions& options = {});
  // Starts checks of many lines, grouped by domain; `done` gets each result.
  // The ids are in the order of the lines.
  std::vector<CheckId> SubmitAll(std::vector<std::string> lines, ResultCallback done,
                                 const CheckOptions& options = {});
  // The same, with futures.
  std::future<Result> Check(std::string line, const CheckOptions& options = {});
  std::vector<std::future<Result>> CheckAll(std::vector<std::string> lines,
                                            const CheckOptions& options = {});

  // Ends one check now: its result (kUnknown, stopped) is delivered soon
  // after. False when the id is unknown or its result is already out.
  bool Stop(CheckId id);
  // Stop for every check not yet delivered.
  void StopAll();
  // A soft stop: the checks that have not started end now (stopped); the
  // running ones go on to their results.
  void StopQueued();
  // Checks whose results are not delivered yet.
  size_t Pending() const;
  // Blocks until every check started so far has delivered its result.
  void WaitIdle();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orblib

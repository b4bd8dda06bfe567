/*
 * Turns the domain of one e-mail address into an ordered list of mail relays. Resolve goes from
 * the cheapest source to the dearest: an address that names its own server, the cache, the primary
 * server, the secondary, and last the domain itself. For a server, QueryServer repeats QueryOnce,
 * which opens the socket, sends the query, parses the reply and adds relays. The steps report
 * through shared fields: the relay list, not_found for a definite no, dns_error and dns_reason for
 * the last failure. Init must come before Resolve, and a list that was found must be released
 * before the next Resolve. The stop flag is tested between steps, since Stop may run on another
 * thread.
 */
#include "dns/dns_client.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <new>

#include "dns/dns_cache.h"
#include "dns/dns_codec.h"
#include "dns/dns_random.h"
#include "dns/dns_tcp.h"
#include "dns/dns_route.h"
#include "dns/dns_text.h"
#include "dns/dns_wait.h"
#include "dns/exchanger_name.h"
#include "frame/globals.h"
#include "frame/messages.h"
#include "platform/format.h"
#include "verdict/reason.h"

namespace {

// Catalogue ids.
constexpr uint32_t kMsgReplyBase = 80;     // DNS reply code c (1-5): 80 + c
constexpr uint32_t kMsgReplyUnknown = 86;  // any other code, "%i"
// The notes 1-4 take 91-94 and Resolve also uses 90 itself. A new note code 6 would run into
// kMsgTryServer (90 + 6 = 96).
constexpr uint32_t kMsgNoticeBase = 90;
constexpr uint32_t kMsgTryServer = 96;
constexpr uint32_t kMsgRetryServer = 97;
constexpr uint32_t kMsgPrimaryResult = 98;
constexpr uint32_t kMsgSecondaryResult = 99;
constexpr uint32_t kMsgErrorBase = 400;
// Lies within the 400 + n range of SetError, whose codes end at 8; a new error code 9 would load
// this text instead of its own.
constexpr uint32_t kMsgDirectDelivery = 409;
constexpr uint32_t kMsgSpecialForm = 501;
constexpr uint32_t kMsgFromCache = 504;
constexpr uint32_t kMsgNullMx = 568;         // the domain accepts no mail
constexpr uint32_t kMsgAskingOverTcp = 569;  // truncated: again over TCP
constexpr uint32_t kMsgUnreadable = 570;     // a reply that cannot be read

// Error codes of SetError (message 400 + n).
constexpr int kErrBadState = 1;
constexpr int kErrCantBind = 2;
constexpr int kErrBadAddress = 3;
constexpr int kErrNoAnswer = 4;
constexpr int kErrCorrupt = 5;
constexpr int kErrNoRelays = 6;
constexpr int kErrNetwork = 7;
constexpr int kErrNoServer = 8;

// Notification codes of LogMessage (message 90 + n).
constexpr int kNoteRequest = 1;
constexpr int kNoteSending = 2;
constexpr int kNoteWaiting = 3;
constexpr int kNoteTimeout = 4;

constexpr int kLogLineSize = 500;
constexpr uint32_t kMsgSkippedName = 545;  // "Exchanger name from DNS that is no host name skipped: %s"

// The domain of an address: the text after its first "@", or null.
const char* DomainOf(const char* address) {
  if (address == nullptr) return nullptr;
  const char* at = strchr(address, '@');
  return at ? at + 1 : nullptr;
}

// Only four decimal parts of 0-255 count as a dotted address here; the
// shorter and octal forms inet_aton also takes are left to DNS.
bool IsDottedQuad(const char* text) {
  int parts = 0;
  const char* p = text;
  for (;;) {
    int value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      // Testing after each digit keeps value small: it is at most 255 before the next digit, so it
      // never exceeds 2559 and cannot overflow, however long the text.
      if (++digits > 3 || value > 255) return false;
      ++p;
    }
    // A part needs at least one digit, so "1..2.3", "1.2.3." and the empty text fail here.
    if (digits == 0) return false;
    ++parts;
    if (*p == '\0') break;
    // A dot after the fourth part means a fifth would follow: "1.2.3.4.5" is refused here, while
    // "1.2.3" leaves the loop with three parts and fails the count below.
    if (*p != '.' || parts == 4) return false;
    ++p;
  }
  if (parts != 4) return false;
  in_addr addr;
  // The limited broadcast address is the "not found" value of the socket
  // layer; it never names a server.
  return inet_aton(text, &addr) != 0 && addr.s_addr != 0xFFFFFFFFu;
}

// Plain functions for the hooks of SendAndReceive; ctx is the client that QueryOnce stores in
// hooks.ctx.
void OnSend(void* ctx) { static_cast<DNSClient*>(ctx)->LogMessage(kNoteWaiting); }
void OnTimeout(void* ctx) { static_cast<DNSClient*>(ctx)->LogMessage(kNoteTimeout); }

// Appends `title`: "`error`". to `out` (capacity `size`).
void AppendResult(char* out, size_t size, uint32_t title_id, const char* error) {
  char title[DNSClient::kTextSize] = "";
  LoadMessage(title_id, title, sizeof title);
  dns::AppendText(out, size, title);
  dns::AppendText(out, size, ": \"");
  dns::AppendText(out, size, error);
  dns::AppendText(out, size, "\".");
}

}  // namespace

DNSClient::DNSClient()
    : dns_state(kDnsUnset),
      dns_stop(0),
      primary_dns{},
      secondary_dns{},
      log_fn(nullptr),
      log_ctx(nullptr),
      query_id(0),
      dns_error{},
      dns_reason(0),
      not_found(0),
      dont_use_cache(0),
      relay_count(0),
      relays{},
      relay_prefs{} {
  // A Stop that comes before the proxy's connection exists is seen by the
  // UDP ASSOCIATE handshake itself.
  udp.proxy.stop_flag = &dns_stop;
}

DNSClient::~DNSClient() { Release(); }

void DNSClient::Init(const char* primary, const char* secondary, DnsLogCallback fn, void* ctx,
                     int dont_use) {
  // A client that holds relays is left untouched. Setting relay_count to 0 below would otherwise
  // lose the only record of how many owned texts must be freed. The stop flag is not reset either,
  // so a stopped client stays stopped after Init.
  if (dns_state != kDnsUnset && dns_state != kDnsIdle) return;
  dns::CopyText(primary_dns, sizeof primary_dns, primary);
  dns::CopyText(secondary_dns, sizeof secondary_dns, secondary);
  log_fn = fn;
  log_ctx = ctx;
  dont_use_cache = dont_use;
  relay_count = 0;
  dns_state = kDnsIdle;
}

void DNSClient::Release() {
  // Relays are freed only in this state, so code that adds a relay must also set kDnsResolved,
  // even on a path that returns 0.
  if (dns_state == kDnsResolved) {
    for (int i = 0; i < relay_count; ++i) {
      FreeRelayText(relays[i]);
      relays[i] = nullptr;
    }
    relay_count = 0;
    dns_state = kDnsIdle;
  }
  // Not an else branch: a client that has just gone from Resolved to Idle above must shut its
  // socket too.
  if (dns_state == kDnsIdle) udp.Shutdown();
}

void DNSClient::Stop() {
  // The flag is set before the sockets are shut, so that a worker woken by the shutdown finds it
  // and treats the event as a stop, not as a network failure. The release store pairs with the
  // acquire load in stopped().
  dns_stop.store(1, std::memory_order_release);
  udp.Shutdown();
  tcp.Shutdown();
}

void DNSClient::Log(const char* text) {
  if (log_fn != nullptr && log_ctx != nullptr) log_fn(log_ctx, 0, text);
}

void DNSClient::LogMessage(int n) {
  char line[kLogLineSize] = "";
  LoadMessage(kMsgNoticeBase + n, line, sizeof line);
  Log(line);
}

// Sets dns_reason along with the text. Callers that need another reason, such as a proxy failure,
// must assign it after this call or it is overwritten.
void DNSClient::SetError(int n) {
  dns_error[0] = '\0';
  LoadMessage(kMsgErrorBase + n, dns_error, sizeof dns_error);
  switch (n) {
    case kErrBadAddress: dns_reason = static_cast<int32_t>(verdict::Reason::kSyntax); break;
    case kErrNoAnswer: dns_reason = static_cast<int32_t>(verdict::Reason::kDnsTimeout); break;
    case kErrNoRelays: dns_reason = static_cast<int32_t>(verdict::Reason::kNoMailServers); break;
    default: dns_reason = static_cast<int32_t>(verdict::Reason::kDnsFailure); break;
  }
}

// The parser masks the code to four bits, so it arrives as 1-15. Code 3 loads message 83 and makes
// the answer definite through not_found; code 9 loads message 86 and formats the 9 into it, and
// stays indefinite.
void DNSClient::SetRcodeError(int rcode) {
  dns_error[0] = '\0';
  if (rcode >= 1 && rcode <= 5) {
    LoadMessage(kMsgReplyBase + rcode, dns_error, sizeof dns_error);
  } else {
    char format[kTextSize] = "";
    LoadMessage(kMsgReplyUnknown, format, sizeof format);
    platform::FormatText(dns_error, sizeof dns_error, format, rcode);
  }
  if (rcode == 3) not_found = 1;
  dns_reason = static_cast<int32_t>(rcode == 3 ? verdict::Reason::kNoDomain : verdict::Reason::kDnsFailure);
}

void DNSClient::SetErrorMessage(uint32_t id, int32_t reason) {
  dns_error[0] = '\0';
  LoadMessage(id, dns_error, sizeof dns_error);
  dns_reason = reason;
}

bool DNSClient::AskOverTcp(const char* server, const uint8_t* query, int query_len,
                           std::vector<uint8_t>* out) {
  char line[kLogLineSize] = "";
  LoadMessage(kMsgAskingOverTcp, line, sizeof line);
  Log(line);
  switch (TcpDnsExchange(&tcp, config(), server, kDnsPort, query, query_len, &dns_stop, kTcpWaitMs, out)) {
    case TcpDnsOutcome::kReply:
      return true;
    // A stop leaves dns_error as it was; QueryOnce returns 0 at once and Resolve discards the
    // result.
    case TcpDnsOutcome::kStopped:
      return false;
    case TcpDnsOutcome::kNoReply:
      SetError(kErrNoAnswer);
      return false;
    case TcpDnsOutcome::kFailed:
      break;
  }
  dns_error[0] = '\0';
  tcp.GetErrorDescription(1, dns_error);
  // An empty text, or one that begins with this 15-character prefix, is replaced by the
  // catalogue's network error. The reason is assigned afterwards because SetError sets its own.
  if (dns_error[0] == '\0' || std::strncmp(dns_error, "CLIENT TCP SOCK", 15) == 0) SetError(kErrNetwork);
  dns_reason = static_cast<int32_t>(tcp.use_proxy != 0 ? verdict::Reason::kProxyFailure : verdict::Reason::kDnsFailure);
  return false;
}

void DNSClient::SetSocketError(int fallback) {
  dns_error[0] = '\0';
  udp.GetErrorDescription(dns_error);
  dns_error[sizeof dns_error - 1] = '\0';
  // Must precede the assignment below, since SetError would replace a proxy failure with the plain
  // DNS reason.
  if (dns_error[0] == '\0') SetError(fallback);
  // Through the proxy, a socket that fails is the proxy's failure.
  dns_reason = static_cast<int32_t>(udp.use_proxy != 0 ? verdict::Reason::kProxyFailure
                                                       : verdict::Reason::kDnsFailure);
}

void DNSClient::LogSkippedName(const char* host, size_t length) {
  char shown[kTextSize];
  dns::ShowUntrustedText(host, length, shown, sizeof shown);
  char format[kLogLineSize] = "";
  char line[kLogLineSize + kTextSize] = "";
  LoadMessage(kMsgSkippedName, format, sizeof format);
  platform::FormatText(line, sizeof line, format, shown);
  Log(line);
}

// The count is raised last, so a failed copy leaves the list unchanged. One reply yields at most
// 99 entries, so a lookup that starts with an empty list stays below the limit of 100.
bool DNSClient::AddRelay(const char* host, size_t length, uint16_t pref) {
  if (relay_count >= kMaxRelays) return false;
  char* copy = DupRelayText(host, length);
  if (copy == nullptr) return false;
  relays[relay_count] = copy;
  relay_prefs[relay_count] = pref;
  ++relay_count;
  return true;
}

int DNSClient::TrySpecialForm(const char* address, char* result_text) {
  if (address == nullptr || strlen(address) < 5) return 0;
  const char* domain = DomainOf(address);
  if (domain == nullptr) return 0;
  const char* relay = nullptr;
  size_t relay_len = 0;
  // The host name is compared without regard to case, and the relay is the domain text as written.
  if (strcasecmp(domain, "localhost") == 0 || IsDottedQuad(domain)) {
    relay = domain;
    relay_len = strlen(domain);
  } else if (address[strlen(address) - 1] == ']' && domain[0] == '[' &&
             strlen(domain - 1) >= 4) {
    relay = domain + 1;
    relay_len = strlen(relay);
    while (relay_len > 0 && (relay[relay_len - 1] == ']' || relay[relay_len - 1] == ' ')) {
      --relay_len;
    }
    // "[ ]" names no server: leave it to the ordinary path.
    if (relay_len == 0) return 0;
  } else {
    return 0;
  }
  if (!AddRelay(relay, relay_len, dns::kNoPreference)) return 0;
  dns_state = kDnsResolved;
  if (result_text != nullptr) {
    result_text[0] = '\0';
    LoadMessage(kMsgSpecialForm, result_text, kTextSize);
  }
  return 1;
}

// Called by Resolve only after the servers asked gave a definite no. A return of 0 makes Resolve
// log that direct delivery is impossible.
int DNSClient::DirectFallback(const char* address) {
  const char* at = address ? strrchr(address, '@') : nullptr;
  if (at == nullptr || at[1] == '\0') return 0;
  const char* domain = at + 1;
  if (!AddRelay(domain, strlen(domain), dns::kDirectPreference)) return 0;
  dns_state = kDnsResolved;
  char format[kLogLineSize] = "";
  char line[kLogLineSize + kTextSize] = "";
  LoadMessage(kMsgDirectDelivery, format, sizeof format);
  platform::FormatText(line, sizeof line, format, domain);
  Log(line);
  return 1;
}

int DNSClient::Resolve(const char* address, char* result_text) {
  try {
    if (dns_state != kDnsIdle) {
      SetError(kErrBadState);
      if (result_text != nullptr) dns::CopyText(result_text, kTextSize, dns_error);
      return 0;
    }
    if (stopped()) return 0;
    // Comes before the cache and the servers, so these addresses resolve even when no DNS server
    // is configured.
    if (TrySpecialForm(address, result_text)) return relay_count;

    if (!dont_use_cache) {
      const int n = dnsCache.Lookup(address, relays, relay_prefs);
      // Lookup fills the relay arrays directly; the count and the state must follow at once so
      // that Release frees the texts.
      if (n > 0) {
        relay_count = n;
        dns_state = kDnsResolved;
        char text[200] = "";
        LoadMessage(kMsgFromCache, text, sizeof text);
        if (result_text != nullptr) dns::CopyText(result_text, sizeof text, text);
        Log(text);
        return n;
      }
    }
    if (stopped()) return 0;

    LogMessage(kNoteRequest);
    if (result_text != nullptr) result_text[0] = '\0';
    // Every exchange draws its own identifier (QueryOnce); this one only
    // seeds the field.
    query_id = RandomQueryId();

    int r = QueryServer(address, primary_dns);
    // A stop can leave relays held although QueryOnce returned 0. The state is then Resolved, and
    // Release frees them.
    if (stopped()) return 0;
    // Saved now because asking the secondary server clears not_found.
    const bool primary_not_found = not_found != 0;
    if (r == 0) {
      Log(dns_error);
      char composed[kResultTextSize] = "";
      AppendResult(composed, sizeof composed, kMsgPrimaryResult, dns_error);
      // Starts as true so that, without a secondary server, the primary's answer decides alone.
      bool secondary_not_found = true;
      if (secondary_dns[0] != '\0') {
        r = QueryServer(address, secondary_dns);
        if (stopped()) return 0;
        secondary_not_found = not_found != 0;
        if (r == 0) {
          Log(dns_error);
          AppendResult(composed, sizeof composed, kMsgSecondaryResult, dns_error);
        }
      }
      // Also done when the secondary server found relays, so the caller then still sees why the
      // primary failed.
      if (result_text != nullptr) dns::CopyText(result_text, kResultTextSize, composed);
      // Both servers must agree. "No such domain" from the primary and a timeout from the
      // secondary give -1; the same reply from both gives 0, or the direct fallback if it is
      // enabled.
      const bool definite = primary_not_found && secondary_not_found;
      if (r == 0) {
        // A null MX is definite too, but the domain has declared that it takes no mail, so trying
        // it as its own mail host would go against its answer.
        if (definite && config().DirectDelivery != 0 &&
            dns_reason != static_cast<int32_t>(verdict::Reason::kNullMx)) {
          if (DirectFallback(address)) return 1;
          LogMessage(0);  // 90: direct delivery impossible
        }
        return definite ? 0 : -1;
      }
    }
    if (stopped()) return 0;
    // Only lists obtained from a server get here: special forms, cache hits and the direct
    // fallback have returned earlier and are not stored.
    if (!dont_use_cache) dnsCache.Store(address, r, relays, relay_prefs);
    return r;
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the domain, so it must not look like the definite
    // 0.
    return -1;
  }
}

int DNSClient::QueryServer(const char* address, const char* server) {
  // Cleared for each server so that Resolve can weigh the two answers separately. A missing server
  // leaves it 0, which makes the overall result indefinite if no relays turn up.
  not_found = 0;
  if (server == nullptr || server[0] == '\0') {
    SetError(kErrNoServer);
    return 0;
  }
  char format[kLogLineSize] = "";
  char line[kLogLineSize + kTextSize] = "";
  LoadMessage(kMsgTryServer, format, sizeof format);
  platform::FormatText(line, sizeof line, format, server);
  Log(line);
  if (stopped()) return 0;
  int r = 0;
  // Anything short of relays brings the second attempt, even a definite no. With a silent server,
  // 5 sends of 12 rounds of one second take about 60 seconds per attempt, so about 120 per server.
  for (int attempt = 0; attempt < kAttemptsPerServer; ++attempt) {
    if (attempt > 0) {
      char retry[kLogLineSize] = "";
      LoadMessage(kMsgRetryServer, retry, sizeof retry);
      Log(retry);
    }
    udp.Shutdown();
    r = QueryOnce(address, server);
    if (stopped()) return 0;
    if (r > 0) break;
  }
  return r;
}

const CM_settings& DNSClient::config() const { return config_ != nullptr ? *config_ : settings; }

bool DNSClient::OpenExchange(const char* server) {
  RecordDnsRoute(udp, config());
  if (stopped()) return false;
  // A random local port adds to the unpredictability of the random identifier (RFC 5452); it has
  // to be set before the socket is created.
  udp.first_local_port = RandomEphemeralPort();
  if (udp.CreateSocket(server) == 0) {
    SetSocketError(kErrCantBind);
    return false;
  }
  if (stopped()) return false;
  if (!udp.SetDestination(server, kDnsPort)) {
    // The error text is fetched while the socket still stands, and only then is the socket shut.
    // QueryOnce keeps the same order.
    SetSocketError(kErrNetwork);
    udp.Shutdown();
    return false;
  }
  return true;
}

int DNSClient::QueryOnce(const char* address, const char* server) {
  // An unpredictable identifier for every exchange (RFC 5452).
  query_id = RandomQueryId();
  if (stopped()) return 0;
  if (!OpenExchange(server)) return 0;
  if (stopped()) return 0;

  const char* domain = DomainOf(address);
  uint8_t query[dns::kMaxQuerySize];
  // For "example.com" the length is 29: 12 bytes of header, 13 for the name (two length bytes, 10
  // letters, the closing zero) and 4 for type and class. An address without "@" gives 0, as does a
  // name BuildQuery refuses.
  const int query_len =
      domain ? BuildQuery(query_id, domain, dns::kTypeMx, query, sizeof query) : 0;
  if (query_len == 0) {
    SetError(kErrBadAddress);
    udp.Shutdown();
    return 0;
  }
  if (stopped()) return 0;
  LogMessage(kNoteSending);

  WaitHooks hooks;
  hooks.ctx = this;
  hooks.after_send = OnSend;
  hooks.after_timeout = OnTimeout;
  uint8_t reply[dns::kMaxReplySize];
  int got = 0;
  const WaitOutcome waited = SendAndReceive(&udp, query, query_len, kMaxSends, kWaitRounds, &dns_stop,
                                            hooks, reply, sizeof reply, &got);
  // Tested before the failures, because a socket shut by Stop may look like a failed send and
  // would then be reported as a network error.
  if (waited == WaitOutcome::kStopped || stopped()) return 0;
  if (waited == WaitOutcome::kSendFailed) {
    SetSocketError(kErrNetwork);
    udp.Shutdown();
    return 0;
  }
  if (waited == WaitOutcome::kNoReply) {
    SetError(kErrNoAnswer);
    udp.Shutdown();
    return 0;
  }
  if (got <= 0) {
    SetSocketError(kErrNetwork);
    udp.Shutdown();
    return 0;
  }
  udp.Shutdown();

  DnsReply parsed;
  ReplyOutcome outcome = ParseReply(reply, got, query_id, ReplyKind::kMailExchanger, &parsed);
  // A corrupt reply may carry another identifier, so its truncation bit is not acted on. The bit
  // is tested before the server's error code, so a cut reply with an error is asked again too.
  if (outcome != ReplyOutcome::kCorrupt && parsed.truncated) {
    // A cut reply is no answer: "no records" may only mean they did not
    // fit. The same server is asked again over TCP (RFC 7766).
    std::vector<uint8_t> whole;
    // The same query bytes go out again, so the TCP reply is matched against the same query_id.
    if (!AskOverTcp(server, query, query_len, &whole) || stopped()) return 0;
    outcome = ParseReply(whole.data(), static_cast<int>(whole.size()), query_id, ReplyKind::kMailExchanger,
                         &parsed);
  }
  if (outcome == ReplyOutcome::kAnswers && parsed.unreadable) {
    // Names or records that cannot be read: no answer at all (never "no
    // mail servers", and never cached).
    SetErrorMessage(kMsgUnreadable, static_cast<int32_t>(verdict::Reason::kDnsFailure));
    return 0;
  }
  // Applies only when no host was read; if the reply also names one, that host is used and the
  // null MX is ignored.
  if (outcome == ReplyOutcome::kAnswers && parsed.null_mx && parsed.entries.empty()) {
    // RFC 7505: the domain says it accepts no mail.
    not_found = 1;
    SetErrorMessage(kMsgNullMx, static_cast<int32_t>(verdict::Reason::kNullMx));
    return 0;
  }
  int skipped = 0;  // exchanger names of the answer that are no host names
  switch (outcome) {
    case ReplyOutcome::kCorrupt:
      SetError(kErrCorrupt);
      return 0;
    case ReplyOutcome::kServerError:
      SetRcodeError(parsed.rcode);
      return 0;
    case ReplyOutcome::kNoAnswers:
      // No records and no error: the domain is taken as its own mail host.
      if (strlen(domain) < 2) {
        not_found = 1;
        SetError(kErrNoRelays);
        return 0;
      }
      // With reply code 0 and no answer records, "example.com" becomes the single relay
      // "example.com" with preference 256.
      AddRelay(domain, strlen(domain), dns::kNoPreference);
      break;
    case ReplyOutcome::kAnswers:
      for (const DnsEntry& entry : parsed.entries) {
        if (!dns::IsDiallableExchangerName(entry.host.data(), entry.host.size())) {
          LogSkippedName(entry.host.data(), entry.host.size());
          ++skipped;
          continue;
        }
        AddRelay(entry.host.data(), entry.host.size(), entry.pref);
        if (stopped()) {
          // The relays added so far are owned by the client. Without this state Release would skip
          // them and they would leak.
          if (relay_count > 0) dns_state = kDnsResolved;
          return 0;
        }
      }
      break;
  }
  if (relay_count > 0) dns_state = kDnsResolved;
  if (stopped()) return 0;
  if (relay_count == 0 && skipped > 0) {
    // The domain names exchangers, none of them usable: that says nothing
    // definite about the domain, so it is no answer (and not cached).
    SetErrorMessage(kMsgUnreadable, static_cast<int32_t>(verdict::Reason::kDnsFailure));
    return 0;
  }
  // Reached when the answer held only record types the parser does not read, for example TXT. That
  // counts as a definite answer, unlike the skipped names above.
  if (relay_count == 0) {
    not_found = 1;
    SetError(kErrNoRelays);
    return 0;
  }
  // Replies list records in any order, and the driver walks the list from the front. Preferences
  // 20, 10, 256 become 10, 20, 256, so hosts from CNAME or A records, which carry 256, come after
  // an MX with a lower number.
  if (relay_count > 1) OrderRelays(relays, relay_prefs, relay_count);
  return relay_count;
}

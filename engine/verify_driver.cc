// The verification driver: the walk over the relays the DNS part found.
//
// One SMTP session per relay; every address of the group is asked in that one
// session (one MAIL FROM, then one RCPT TO per address). The walk goes on to
// the next relay only when a session could not be opened or its very first
// question failed; any session that got as far as a decision ends it. The
// raw dialogue codes and replies are left in the engine's copies of the
// slots; the worker maps them afterwards.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/verify_email.h"
#include "frame/globals.h"
#include "frame/messages.h"
#include "platform/bounded_text.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "verdict/catch_all_cache.h"
#include "verdict/features.h"
#include "verdict/probe_address.h"

namespace {

constexpr uint32_t kMsgCheckVia = 461;    // "Check via %s SMTP-server"
constexpr uint32_t kMsgCantCheck = 466;   // "Can't check address now. ..."
constexpr uint32_t kMsgProbe = 563;       // the catch-all probe is asked
constexpr uint32_t kMsgProbeAccepted = 564;
constexpr uint32_t kMsgProbeRefused = 565;
constexpr uint32_t kMsgProbeKnownYes = 566;
constexpr uint32_t kMsgProbeKnownNo = 567;
constexpr int kFormatSize = 600;
constexpr int kLineSize = 1000;
constexpr int kNotCheckedSize = 300;
constexpr int kFinalSize = 608;

void LogCatalogue(VerifyEmail* engine, uint32_t id) {
  char text[kLineSize] = "";
  LoadMessage(id, text, kLineSize);
  engine->Notify(text);
}

// The verdict of a slot: what the SMTP client found, from `relay`.
void TakeVerdict(verdict::VerdictInfo* out, const verdict::VerdictInfo& found, const char* relay) {
  *out = found;
  out->SetExchanger(relay);
}

}  // namespace

uint32_t VerifyEmail::EndOfSessionWaitMs() const {
  constexpr uint32_t kMsPerMinute = 60000;
  constexpr uint32_t kFinalStepMarginMs = 5000;
  const int64_t limit_ms = check_limit_ms != kLimitOfSettings
                               ? check_limit_ms
                               : static_cast<int64_t>(check_settings.Timeout) * kMsPerMinute;
  if (limit_ms <= 0) return SMTPClient::kNoWaitBound;
  const uint64_t limit = static_cast<uint64_t>(limit_ms);
  const uint64_t used = static_cast<uint32_t>(platform::TickCount() - begin_tick) + uint64_t{kFinalStepMarginMs};
  if (used >= limit) return 0;
  const uint64_t left = limit - used;
  return left < SMTPClient::kNoWaitBound ? static_cast<uint32_t>(left) : SMTPClient::kNoWaitBound;
}

bool VerifyEmail::ProbeCatchAll(Work& slot, const char* relay, bool may_ask) {
  const std::string domain = verdict::DomainPart(slot.address.c_str());
  if (domain.empty()) return true;
  verdict::CatchAllCache& cache = verdict::CatchAllCache::Global();
  verdict::CatchAll known = cache.Lookup(domain, relay);
  if (known == verdict::CatchAll::kUnknown && !may_ask) return true;
  if (known == verdict::CatchAll::kUnknown) {
    std::string probe;
    for (const auto& [planned_domain, address] : planned_probes) {
      if (planned_domain == domain) probe = address;
    }
    if (probe.empty()) probe = verdict::ProbeAddress(slot.address.c_str());
    LogCatalogue(this, kMsgProbe);
    char reply[BulkSlot::kReplySize] = "";
    int answer = smtp.CheckMailbox(probe.c_str(), reply, BulkSlot::kReplySize, 0);
    if (Stopped() || answer == SMTPClient::kMailboxFailed) return false;
    if (answer == SMTPClient::kMailboxExists || answer == SMTPClient::kMailboxMissing) {
      known = answer == SMTPClient::kMailboxExists ? verdict::CatchAll::kYes : verdict::CatchAll::kNo;
      cache.Store(domain, relay, known == verdict::CatchAll::kYes);
      LogCatalogue(this, known == verdict::CatchAll::kYes ? kMsgProbeAccepted : kMsgProbeRefused);
    }
  } else {
    LogCatalogue(this, known == verdict::CatchAll::kYes ? kMsgProbeKnownYes : kMsgProbeKnownNo);
  }
  if (known == verdict::CatchAll::kYes) {
    slot.verdict.catch_all = 1;
    slot.verdict.SetReason(verdict::Reason::kCatchAll);
  }
  return true;
}

void VerifyEmail::PlanProbes(const char* relay) {
  planned_probes.clear();
  if ((verdict_features & verdict::kCatchAllProbe) == 0) return;
  verdict::CatchAllCache& cache = verdict::CatchAllCache::Global();
  for (const Work& slot : work) {
    const std::string domain = verdict::DomainPart(slot.address.c_str());
    if (domain.empty() || cache.Lookup(domain, relay) != verdict::CatchAll::kUnknown) continue;
    bool seen = false;
    for (const auto& planned : planned_probes) seen = seen || planned.first == domain;
    if (!seen) planned_probes.emplace_back(domain, verdict::ProbeAddress(slot.address.c_str()));
  }
}

bool VerifyEmail::ProbeSession(int last_asked, const char* relay) {
  bool alive = work[static_cast<size_t>(last_asked)].code != SMTPClient::kMailboxFailed;
  // One probe per domain that had an address accepted, after the group's
  // own questions (a pipelined group has sent them all already).
  std::vector<std::string> asked;
  for (int i = 0; i <= last_asked; ++i) {
    Work& slot = work[static_cast<size_t>(i)];
    if (slot.code != SMTPClient::kMailboxExists) continue;
    const std::string domain = verdict::DomainPart(slot.address.c_str());
    if (std::find(asked.begin(), asked.end(), domain) != asked.end()) continue;
    asked.push_back(domain);
    current = slot.owner;
    if (!ProbeCatchAll(slot, relay, alive)) {
      if (Stopped()) return false;
      alive = false;
    }
  }
  current = nullptr;
  // A domain found to accept anything marks every address of it.
  for (Work& w : work) {
    for (const Work& o : work) {
      if (o.verdict.catch_all != 0 && w.verdict.catch_all == 0 && w.code >= 0 &&
          verdict::DomainPart(w.address.c_str()) == verdict::DomainPart(o.address.c_str())) {
        w.verdict.catch_all = 1;
        if (w.code == SMTPClient::kMailboxExists) w.verdict.SetReason(verdict::Reason::kCatchAll);
      }
    }
  }
  return alive;
}

void VerifyEmail::RunDialogues() {
  char format[kFormatSize] = "";
  LoadMessage(kMsgCheckVia, format, kFormatSize);
  int limit = check_settings.OnlyOneSmtp != 0 ? 1 : relay_count;
  if (limit > relay_count) limit = relay_count;
  if (Stopped()) return;

  const int count = static_cast<int>(work.size());
  char relay[kTextSize] = "";
  char line[kLineSize] = "";
  Work& first = work[0];
  // The addresses in the order they are asked, then the catch-all probes
  // they may need, for a session that sends them all at once (the extended
  // dialogue with a server that pipelines).
  std::vector<const char*> planned;

  // Relay after relay until one decides: it refuses the session, or it
  // answers the first question, whatever the answer. A relay that cannot be
  // reached, or loses the session on the first question, passes the turn.
  bool decided = false;
  for (int relay_index = 0; relay_index < limit && !decided; ++relay_index) {
    platform::CopyBounded(relay, relays[relay_index]);
    platform::FormatText(line, kLineSize, format, relay);
    Notify(line);
    if (Stopped()) return;

    smtp.SetTarget(relay, &VerifyEmail::OnClientLog, this);
    PlanProbes(relay);
    planned.clear();
    for (const Work& slot : work) planned.push_back(slot.address.c_str());
    for (const auto& probe : planned_probes) planned.push_back(probe.second.c_str());
    smtp.PlanGroup(planned.data(), static_cast<int>(planned.size()));
    if (Stopped()) return;

    first.reply[0] = '\0';
    const int session = smtp.StartSession(sender, own_domain, first.reply, BulkSlot::kReplySize);
    if (Stopped()) return;
    TakeVerdict(&first.verdict, smtp.last_verdict, relay);

    if (session == SMTPClient::kSessionRefused) {
      // The relay refuses us: the whole group gets its words (or, when it
      // said nothing, the line naming the relay).
      const char* text = first.reply[0] != '\0' ? first.reply : line;
      for (Work& slot : work) {
        if (slot.reply != text) platform::CopyBounded(slot.reply, text);
        slot.code = kRefusedSession;
        slot.verdict = first.verdict;
      }
      decided = true;
      break;
    }
    if (session != SMTPClient::kSessionReady) {
      first.code = kNotAsked;
      continue;
    }

    // Session open: every address in slot order, no RSET in between, until
    // a question loses the session.
    int last_asked = 0;
    int32_t answer = SMTPClient::kMailboxExists;
    for (int i = 0; i < count && answer != SMTPClient::kMailboxFailed; ++i) {
      Work& slot = work[i];
      current = slot.owner;
      if (Stopped()) return;
      answer = smtp.CheckMailbox(slot.address.c_str(), slot.reply, BulkSlot::kReplySize, 0);
      if (Stopped()) return;
      slot.code = answer;
      TakeVerdict(&slot.verdict, smtp.last_verdict, relay);
      last_asked = i;
      if (answer == SMTPClient::kMailboxFailed && smtp.lost_step()) {
        // The server sent what no command asked for: its replies can no
        // longer be matched to our questions. This address and every one
        // after it get the protocol error as their (undetermined) answer.
        for (int j = i + 1; j < count; ++j) platform::CopyBounded(work[j].reply, slot.reply);
        for (int j = i; j < count; ++j) work[j].code = SMTPClient::kMailboxUndetermined;
        last_asked = count - 1;
        break;
      }
    }
    current = nullptr;

    if (first.code == SMTPClient::kMailboxFailed) continue;  // lost at once: the next relay
    decided = true;
    if (Stopped()) return;
    bool alive = work[last_asked].code != SMTPClient::kMailboxFailed;
    if ((verdict_features & verdict::kCatchAllProbe) != 0) alive = ProbeSession(last_asked, relay);
    if (Stopped()) return;
    // After a failed question (or probe) the connection is already gone.
    if (alive) smtp.EndSession(EndOfSessionWaitMs());
    if (Stopped()) return;
  }
  if (Stopped()) return;

  for (Work& slot : work) {
    if (slot.code == kNotAsked || slot.code == SMTPClient::kMailboxFailed) {
      slot.reply[0] = '\0';
      LoadMessage(kMsgCantCheck, slot.reply, kNotCheckedSize);
    } else {
      platform::CopyBounded(slot.exchanger, relay);
      platform::CopyBounded(slot.server_reply, slot.reply);
      char final_text[kFinalSize];
      platform::FormatText(final_text, kFinalSize, "%s \"%s\"", relay, slot.reply);
      platform::CopyBounded(slot.reply, final_text);
    }
  }
}

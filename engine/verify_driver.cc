// The verification driver: the walk over the relays the DNS part found.
//
// One SMTP session per relay; every address of the group is asked in that one
// session (one MAIL FROM, then one RCPT TO per address). The walk goes on to
// the next relay only when a session could not be opened or its very first
// question failed; any session that got as far as a decision ends it. The
// raw dialogue codes and replies are left in the engine's copies of the
// slots; the worker maps them afterwards.
#include <cstring>
#include <vector>

#include "engine/verify_email.h"
#include "frame/globals.h"
#include "frame/messages.h"
#include "platform/format.h"

namespace {

constexpr uint32_t kMsgCheckVia = 461;    // "Check via %s SMTP-server"
constexpr uint32_t kMsgCantCheck = 466;   // "Can't check address now. ..."
constexpr int kFormatSize = 600;
constexpr int kLineSize = 1000;
constexpr int kNotCheckedSize = 300;
constexpr int kFinalSize = 608;

void CopyText(char* out, int size, const char* text) {
  size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  if (n > 0) std::memmove(out, text, n);
  out[n] = '\0';
}

}  // namespace

void VerifyEmail::RunDialogues() {
  char format[kFormatSize] = "";
  LoadMessage(kMsgCheckVia, format, kFormatSize);
  int limit = check_settings.OnlyOneSmtp != 0 ? 1 : relay_count;
  if (limit > relay_count) limit = relay_count;
  if (Stopped()) return;

  const int count = static_cast<int>(work.size());
  int relay_index = 0;
  int32_t last_code = -1;
  int completed = 0;
  int slot_index = 0;
  char relay[kTextSize] = "";
  char line[kLineSize] = "";
  // The addresses in the order they are asked, for a session that sends
  // them all at once (the extended dialogue with a server that pipelines).
  std::vector<const char*> planned;
  planned.reserve(work.size());
  for (const Work& slot : work) planned.push_back(slot.address.c_str());

  while (relay_index < limit && last_code == -1 && completed == 0 && slot_index == 0) {
    CopyText(relay, kTextSize, relays[relay_index]);
    platform::FormatText(line, kLineSize, format, relay);
    Notify(line);
    if (Stopped()) return;

    smtp.SetTarget(relay, &VerifyEmail::OnClientLog, this);
    smtp.PlanGroup(planned.data(), static_cast<int>(planned.size()));
    if (Stopped()) return;

    Work& first = work[0];
    first.reply[0] = '\0';
    last_code = smtp.StartSession(sender, own_domain, first.reply, BulkSlot::kReplySize);
    if (Stopped()) return;
    if (last_code != 0 && last_code != 2) last_code = -1;  // anything else: this relay failed
    first.code = last_code;

    if (last_code == -1) {
      ++relay_index;
      continue;
    }

    if (last_code == 2) {
      // The relay refuses us: the whole group gets its words (or, when it
      // said nothing, the line naming the relay).
      ++completed;
      const char* text = first.reply[0] != '\0' ? first.reply : line;
      for (int i = 0; i < count; ++i) {
        if (work[i].reply != text) CopyText(work[i].reply, BulkSlot::kReplySize, text);
        work[i].code = 2;
      }
      break;
    }

    // Session open: ask every address in slot order, no RSET in between.
    while (last_code != -1 && slot_index < count) {
      Work& slot = work[slot_index];
      current = slot.owner;
      if (Stopped()) return;
      last_code = smtp.CheckMailbox(slot.address.c_str(), slot.reply, BulkSlot::kReplySize, 0);
      if (Stopped()) return;
      slot.code = last_code;
      ++slot_index;
    }
    --slot_index;  // the last slot asked
    last_code = first.code;
    current = nullptr;

    if (first.code == -1) {
      // The very first question failed: the session is lost, try the next
      // relay (slot_index is 0 again).
      ++relay_index;
      continue;
    }
    ++completed;
    if (Stopped()) return;
    // After a failed question the connection is already gone.
    if (work[slot_index].code != -1) smtp.EndSession();
    if (Stopped()) return;
  }
  if (Stopped()) return;

  for (Work& slot : work) {
    if (slot.code == -1) {
      slot.reply[0] = '\0';
      LoadMessage(kMsgCantCheck, slot.reply, kNotCheckedSize);
    } else {
      CopyText(slot.exchanger, kTextSize, relay);
      CopyText(slot.server_reply, BulkSlot::kReplySize, slot.reply);
      char final_text[kFinalSize];
      platform::FormatText(final_text, kFinalSize, "%s \"%s\"", relay, slot.reply);
      CopyText(slot.reply, BulkSlot::kReplySize, final_text);
    }
  }
}

/*
 * Checks a parsed address against RFC 5321 and picks the catalogue message for the fault found.
 */
#include "api/strict_address.h"

#include <cstdint>

#include "api/result_text.h"
#include "verdict/local_part.h"

namespace orblib::api {
namespace {

// The classic reader's texts of these faults (records/email_parse.cc).
constexpr uint32_t kMsgStrictLocalPart = 560;
constexpr uint32_t kMsgStrictLocalLength = 561;
constexpr uint32_t kMsgStrictDomain = 562;

}  // namespace

void HoldToRfc5321(const std::string& line, std::string* address, std::string* fault) {
  // The quoted form goes in before the check, so the text that is judged is the one the caller
  // keeps.
  const std::string quoted = verdict::QuotedAddressInLine(line, *address);
  if (!quoted.empty()) *address = quoted;
  // `*fault` is written only for a fault and never cleared, so the caller must pass it in empty.
  switch (verdict::CheckAddress(*address)) {
    case verdict::AddressFault::kNone: return;
    case verdict::AddressFault::kLocalPart: *fault = MessageText(kMsgStrictLocalPart); return;
    case verdict::AddressFault::kLocalPartLength: *fault = MessageText(kMsgStrictLocalLength); return;
    case verdict::AddressFault::kDomain: *fault = MessageText(kMsgStrictDomain); return;
  }
}

}  // namespace orblib::api

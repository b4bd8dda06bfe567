// What a check found out beyond its classic result: the reason, the reply
// that decided it (its code and RFC 3463 enhanced status code), the
// exchanger that gave that reply, and whether the domain accepts any local
// part. Plain data with fixed fields: it travels from the SMTP client
// through the engine's slots into the record.
#pragma once

#include <cstdint>

#include "verdict/reason.h"

namespace verdict {

struct VerdictInfo {
  static constexpr int kEnhancedSize = 16;    // "5.1.1", at most "5.999.999"
  static constexpr int kExchangerSize = 300;  // a relay text

  int32_t reason = 0;       // a Reason
  int32_t reply_code = 0;   // the deciding SMTP reply code; 0 when none
  char enhanced_code[kEnhancedSize] = {};
  char exchanger[kExchangerSize] = {};
  int32_t catch_all = 0;    // 1: the exchanger accepted a mailbox that cannot exist

  void Clear() { *this = VerdictInfo(); }
  void SetReason(Reason r) { reason = static_cast<int32_t>(r); }
  Reason reason_value() const { return static_cast<Reason>(reason); }
  // Copies `text` into the exchanger field, cut to fit.
  void SetExchanger(const char* text);
};

}  // namespace verdict

/*
 * Derives a result's quality flags from its address, telling the assessment what the result's code
 * shows about the domain's mail exchangers.
 */
#include "api/result_quality.h"

#include "quality/address_quality.h"

namespace orblib::api {

void AddQuality(Result* result) {
  result->quality = AddressQuality();
  if (result->address.empty() || result->code == Code::kBadSyntax) return;
  quality::MxState mx = quality::MxState::kUnknown;
  if (result->code == Code::kNotExistDns) mx = quality::MxState::kNone;
  if (result->code == Code::kExists || result->code == Code::kNotExistSmtp) mx = quality::MxState::kPresent;
  // Comes last, so that a check cut short makes no claim about the exchangers, whatever its code.
  if (result->timed_out || result->stopped) mx = quality::MxState::kUnknown;
  quality::AddressQuality q = quality::AssessAddress(result->address, mx);
  result->quality.disposable = q.disposable;
  result->quality.role = q.role;
  result->quality.free_provider = q.free_provider;
  result->quality.suggestion = std::move(q.suggestion);
}

}  // namespace orblib::api

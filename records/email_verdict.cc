// The verdict of a record (reason, deciding reply, exchanger, catch-all) and
// the extension calls that give hosts the vocabulary and the switches.
#include <cstring>
#include <new>

#include "orblib/email.h"
#include "orblib/extensions.h"
#include "verdict/catch_all_cache.h"
#include "verdict/features.h"
#include "verdict/reason.h"
#include "verdict/verdict_info.h"

// SetVerdictFeatures passes the host's bits through untranslated, so the public and internal
// values must match; a mismatch stops the build.
static_assert(ORB_CATCH_ALL_PROBE == verdict::kCatchAllProbe);
static_assert(ORB_STRICT_LOCAL_PARTS == verdict::kStrictLocalParts);
static_assert(ORB_READ_ENHANCED_CODES == verdict::kReadEnhancedCodes);

namespace {

// Copies at most size - 1 bytes and then terminates, so longer text is cut: with size 4, "abcdef"
// becomes "abc". A size of 0 would wrap around, and text must not be null.
void CopyField(char* out, size_t size, const char* text) {
  size_t n = strnlen(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

void CM_email::set_verdict(const verdict::VerdictInfo& found) {
  // Allocated on the first verdict and reused afterwards. If the allocation fails the verdict is
  // dropped, and GetVerdict then reports zeros for it.
  if (verdict_ == nullptr) verdict_ = new (std::nothrow) verdict::VerdictInfo();
  if (verdict_ != nullptr) *verdict_ = found;
}

void CM_email::set_reason(int32_t reason) {
  // Starting from a fresh VerdictInfo replaces the whole verdict, so no reply code or exchanger of
  // an earlier one survives beside the new reason.
  verdict::VerdictInfo found;
  found.reason = reason;
  set_verdict(found);
}

void CM_email::clear_verdict() {
  if (verdict_ != nullptr) verdict_->Clear();
}

int CM_email::GetVerdict(OrbVerdict* out) const {
  if (out == nullptr) return 0;
  // Cleared before the state is looked at, so a caller that ignores a return of 0 still reads
  // zeros.
  std::memset(out, 0, sizeof *out);
  if (state.load() != Complete) return 0;
  const int32_t r = result.load();
  // Results the parser and the host's filters give carry their reason in
  // the result itself.
  if (r == BadSyntax) {
    out->reason = static_cast<int>(verdict::Reason::kSyntax);
  } else if (r == Filtered) {
    out->reason = static_cast<int>(verdict::Reason::kFiltered);
  } else if (verdict_ != nullptr) {
    out->reason = verdict_->reason;
    out->reply_code = verdict_->reply_code;
    CopyField(out->enhanced_code, sizeof out->enhanced_code, verdict_->enhanced_code);
    CopyField(out->exchanger, sizeof out->exchanger, verdict_->exchanger);
    out->catch_all = verdict_->catch_all;
  }
  // Also reached when verdict_ is null: 1 means the record is Complete, not that a reason was
  // stored.
  return 1;
}

extern "C" {

int GetEmailVerdict(const CM_email* record, OrbVerdict* out) {
  if (record == nullptr) {
    if (out != nullptr) std::memset(out, 0, sizeof *out);
    return 0;
  }
  return record->GetVerdict(out);
}

const char* GetVerdictReasonName(int reason) { return verdict::ReasonName(reason); }
int GetVerdictReasonCount() { return verdict::kReasonCount; }

void SetVerdictFeatures(unsigned features) { verdict::SetFeatures(features); }
unsigned GetVerdictFeatures() { return verdict::Features(); }
void SetCatchAllLifetime(unsigned seconds) { verdict::SetCatchAllLifetime(seconds); }
void FlushCatchAllCache() { verdict::CatchAllCache::Global().Flush(); }

}  // extern "C"

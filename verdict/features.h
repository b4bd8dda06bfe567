// The verdict features a host turns on for its process (the extension API
// of include/orblib/extensions.h). All are off for a host that does not ask:
// it sees the classic behaviour. They are not settings and are never
// stored. Read by the checks while they run; meant to be set while none does.
#pragma once

#include <cstdint>

namespace verdict {

enum Feature : uint32_t {
  kCatchAllProbe = 1u << 0,      // ask a mailbox that cannot exist after an acceptance
  kStrictLocalParts = 1u << 1,   // RFC 5321 local parts, quoted local parts kept whole
  kReadEnhancedCodes = 1u << 2,  // X.1.x and X.2.1 make a 5xx reply definite
};
constexpr uint32_t kAllFeatures = kCatchAllProbe | kStrictLocalParts | kReadEnhancedCodes;

void SetFeatures(uint32_t features);
uint32_t Features();
bool FeatureOn(Feature feature);

// How long a catch-all answer is kept, in seconds; 0 for the life of the
// process. Default one hour.
void SetCatchAllLifetime(uint32_t seconds);
uint32_t CatchAllLifetime();

}  // namespace verdict

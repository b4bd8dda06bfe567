/*
 * Holds the feature bits and the catch-all lifetime in two separate atomics, so threads read them
 * without a lock but may see one change before the other.
 */
#include "verdict/features.h"

#include <atomic>

namespace verdict {

namespace {

std::atomic<uint32_t> features{0};
std::atomic<uint32_t> catch_all_lifetime{3600};

}  // namespace

// Bits outside kAllFeatures are dropped: 9 is stored as 1.
void SetFeatures(uint32_t value) { features.store(value & kAllFeatures, std::memory_order_release); }
uint32_t Features() { return features.load(std::memory_order_acquire); }
bool FeatureOn(Feature feature) { return (Features() & feature) != 0; }

void SetCatchAllLifetime(uint32_t seconds) { catch_all_lifetime.store(seconds, std::memory_order_release); }
uint32_t CatchAllLifetime() { return catch_all_lifetime.load(std::memory_order_acquire); }

}  // namespace verdict

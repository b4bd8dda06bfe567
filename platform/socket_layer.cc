/*
 * Two process-wide atomic counters decide whether a start succeeds and track how many remain
 * unbalanced.
 */
#include "platform/socket_layer.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<int> starts{0};
std::atomic<int> forced_failures{0};
}  // namespace

int SocketLayerStart() {
  if (forced_failures.load() > 0) return 0;
  starts.fetch_add(1);
  return 1;
}

void SocketLayerStop() {
  int n = starts.load();
  // A failed exchange reloads n, so two stops racing at 1 leave 0, not -1.
  while (n > 0 && !starts.compare_exchange_weak(n, n - 1)) {
  }
}

int SocketLayerStarts() { return starts.load(); }

// Counted rather than flagged, so overlapping hooks work.
ScopedSocketStartFailure::ScopedSocketStartFailure() { forced_failures.fetch_add(1); }
ScopedSocketStartFailure::~ScopedSocketStartFailure() { forced_failures.fetch_sub(1); }

}  // namespace platform

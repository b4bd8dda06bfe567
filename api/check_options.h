// What one check of the modern interface runs with: the call's options laid
// over the Verifier's defaults, laid over the process's settings.
#pragma once

#include <cstdint>

#include "orblib/settings.h"
#include "orblib/verifier.h"

namespace orblib::api {

// Largest group of one domain in one session (as the classic facade's).
constexpr int kMaxGroupSize = 100;

struct ResolvedOptions {
  // The copy handed to the check's engine: sender, greeting, DNS servers,
  // proxy and switches as this call wants them.
  CM_settings settings;
  uint32_t timeout_ms = 0;  // 0: none
  int group_size = 1;       // 1-kMaxGroupSize
  bool keep_log = true;
  bool catch_all_probe = false;
  bool strict_local_parts = false;
};

// `call` over `defaults` over `process`. Texts too long for the settings'
// fields are cut there; a group size outside 1-100 is brought inside.
ResolvedOptions ResolveOptions(const CheckOptions& call, const CheckOptions& defaults,
                               const CM_settings& process);

}  // namespace orblib::api

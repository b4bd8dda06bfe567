// The options a request may give for its checks ("options" of POST
// /v1/check and POST /v1/jobs), checked and split in two:
//
//  - how the runner works through a list (grouping, group size, logs),
//    which each job has for itself;
//  - settings of the engine (time-out, sender, greeting name, proxy). The
//    engine reads those from one set of settings for every check at once,
//    so they form a profile: checks of different profiles never run at the
//    same time (see CheckPool).
//
// Every option has a fixed name and type; anything else is refused with a
// message that names it. No option names a path.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ambrelle::service {

struct CheckOptions {
  bool grouping = true;
  int group_size = 10;
  bool with_log = false;
  // Addresses of disposable domains are not checked (--skip-disposable).
  bool skip_disposable = false;
  // Settings by their stored names, in a fixed order; empty for the
  // service's defaults.
  std::vector<std::pair<std::string, std::string>> settings;
  // Text that is equal for equal settings (the profile's identity).
  std::string ProfileKey() const;
  // The options as a JSON object, as ParseCheckOptions reads them back.
  nlohmann::json ToJson() const;
};

// Reads `options` (an object, or null for none) over `defaults`. False with
// a one-line `error` naming the option at fault.
bool ParseCheckOptions(const nlohmann::json& options, const CheckOptions& defaults, CheckOptions* out,
                       std::string* error);

}  // namespace ambrelle::service

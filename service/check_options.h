// The options a request may give for its checks ("options" of POST
// /v1/check and POST /v1/jobs): grouping, group size, logs, and the engine's
// time-out, sender, greeting name and proxy, kept by the names of the
// settings they stand for. Each check gets them for itself (CheckPool hands
// them to the engine per call); what a request leaves out comes from the
// service's defaults, then from the stored settings.
//
// Every option has a fixed name and type; anything else is refused with a
// message that names it. No option names a path.
#pragma once

#include <optional>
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
  // Ask an exchanger that accepted a mailbox about one that cannot exist;
  // unset: as `serve` was started (--no-catch-all-probe).
  std::optional<bool> catch_all_probe;
  // Settings by their stored names (Timeout, YourEmail, YourDomain,
  // UseSocks5, Socks5Addr, Socks5Port); empty for the defaults.
  std::vector<std::pair<std::string, std::string>> settings;
  // The options as a JSON object, as ParseCheckOptions reads them back.
  nlohmann::json ToJson() const;
};

// Reads `options` (an object, or null for none) over `defaults`. False with
// a one-line `error` naming the option at fault.
bool ParseCheckOptions(const nlohmann::json& options, const CheckOptions& defaults, CheckOptions* out,
                       std::string* error);

}  // namespace ambrelle::service

/*
 * Works out what one check runs with, starting from a copy of the process's settings and
 * overwriting a field only where the call, or failing that the Verifier's defaults, gives a value.
 * Options that have a settings field go into that copy. The timeout, group size, log, catch-all
 * and strict options get fields of their own, and their fallback is chosen here.
 */
#include "api/check_options.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace orblib::api {
namespace {

// Presence decides, not content: an empty text or false given by the call still beats the default.
// The result refers to one of the arguments, so both must outlive its use.
template <typename T>
const std::optional<T>& Pick(const std::optional<T>& call, const std::optional<T>& defaults) {
  return call.has_value() ? call : defaults;
}

void SetText(char (&field)[CM_settings::kTextSize], const std::string& text) {
  std::snprintf(field, sizeof field, "%s", text.c_str());
}

constexpr uint64_t kMsPerMinute = 60000;

}  // namespace

ResolvedOptions ResolveOptions(const CheckOptions& call, const CheckOptions& defaults,
                               const CM_settings& process) {
  ResolvedOptions out;
  CM_settings& s = out.settings;
  s = process;

  if (const auto& v = Pick(call.sender, defaults.sender)) SetText(s.YourEmail, *v);
  if (const auto& v = Pick(call.greeting_name, defaults.greeting_name)) {
    // A name given is used as it is: no reverse lookup of our own address.
    SetText(s.YourDomain, *v);
    s.DetectDomain = 1;
  }
  if (const auto& v = Pick(call.primary_dns, defaults.primary_dns)) SetText(s.PrimaryDNS, *v);
  if (const auto& v = Pick(call.secondary_dns, defaults.secondary_dns)) SetText(s.SecondaryDNS, *v);
  // A proxy is taken whole: a call that gives only a host does not inherit the login of the
  // defaults' proxy.
  if (const auto& v = Pick(call.proxy, defaults.proxy)) {
    s.UseSocks5 = v->host.empty() ? 0 : 1;
    SetText(s.Socks5Addr, v->host);
    s.Socks5Port = v->port;
    s.Socks5Auth = v->login.empty() && v->password.empty() ? 0 : 1;
    SetText(s.Socks5Login, v->login);
    SetText(s.Socks5Password, v->password);
    s.UseMapping = v->dns_through_proxy ? 0 : 1;
  }
  if (const auto& v = Pick(call.only_first_exchanger, defaults.only_first_exchanger)) s.OnlyOneSmtp = *v;
  if (const auto& v = Pick(call.use_vrfy, defaults.use_vrfy)) s.UseVrfy = *v;
  if (const auto& v = Pick(call.direct_delivery, defaults.direct_delivery)) s.DirectDelivery = *v;
  if (const auto& v = Pick(call.use_cache, defaults.use_cache)) s.DontUseCache = *v ? 0 : 1;

  if (const auto& v = Pick(call.timeout, defaults.timeout)) {
    const int64_t ms = v->count();
    out.timeout_ms = ms <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX / 2));
  } else {
    // The process's value is in minutes: 5 becomes 300000 ms. The product is formed in 64 bits, as
    // 71583 minutes would already overflow 32, and then capped.
    out.timeout_ms = process.Timeout > 0
                         ? static_cast<uint32_t>(std::min<uint64_t>(
                               static_cast<uint64_t>(process.Timeout) * kMsPerMinute, UINT32_MAX / 2))
                         : 0;
  }
  if (const auto& v = Pick(call.group_size, defaults.group_size)) {
    out.group_size = *v;
  } else {
    out.group_size = process.MultipleCheck != 0 ? process.MultipleEmails : 1;
  }
  // Covers the process's value too. The lower bound matters to Add, whose grouping loop steps by
  // this size and would not advance with 0.
  out.group_size = std::clamp(out.group_size, 1, kMaxGroupSize);
  if (const auto& v = Pick(call.keep_log, defaults.keep_log)) {
    out.keep_log = *v;
  } else {
    out.keep_log = process.LogsOff == 0;
  }
  out.catch_all_probe = Pick(call.catch_all_probe, defaults.catch_all_probe).value_or(false);
  out.strict_local_parts = Pick(call.strict_local_parts, defaults.strict_local_parts).value_or(false);
  return out;
}

}  // namespace orblib::api

/*
 * Turns a reason into its column word by using the enumeration value as an index into a table. The
 * two must therefore change together: a reason added without its word at the same position shifts
 * the later words or leaves a null pointer at the end.
 */
#include "verdict/reason.h"

namespace verdict {

namespace {

// In the order of the enumeration.
constexpr const char* kNames[kReasonCount] = {
    "",
    "mailbox_exists",
    "mailbox_missing",
    "catch_all",
    "mailbox_full",
    "mailbox_disabled",
    "greylisted",
    "sender_blocked",
    "dynamic_ip",
    "relay_refused",
    "null_mx",
    "no_domain",
    "no_mail_servers",
    "dns_failure",
    "dns_timeout",
    "mx_unreachable",
    "smtp_timeout",
    "protocol_error",
    "proxy_failure",
    "syntax",
    "stopped",
    "temporary_failure",
    "undetermined",
    "check_timeout",
    "filtered",
    "start_failure",
};

}  // namespace

const char* ReasonName(int32_t reason) {
  // Guards the index, as a plain integer may hold anything: -1 and 26 both give "".
  if (reason < 0 || reason >= kReasonCount) return "";
  return kNames[reason];
}

const char* ReasonName(Reason reason) { return ReasonName(static_cast<int32_t>(reason)); }

}  // namespace verdict

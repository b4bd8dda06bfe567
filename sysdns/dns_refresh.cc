// The DNS settings refresh and CLibControl::UpdateDNS.
#include "sysdns/dns_refresh.h"

#include <strings.h>

#include <cstring>

#include "orblib/control.h"
#include "orblib/settings.h"
#include "sysdns/dns_discovery.h"

namespace orblib::sysdns {
namespace {

// Takes the entry [begin, end) into `field` when it is not empty and differs
// from the field without regard to case. Returns true when the field changed.
bool TakeEntry(char* field, const char* begin, size_t n, bool allow_empty) {
  if (n == 0 && !allow_empty) return false;
  if (n >= static_cast<size_t>(CM_settings::kTextSize)) n = CM_settings::kTextSize - 1;
  if (strncasecmp(field, begin, n) == 0 && field[n] == '\0') return false;
  std::memcpy(field, begin, n);
  field[n] = '\0';
  return true;
}

}  // namespace

void RefreshDnsSettings(CM_settings* target) {
  if (target == nullptr || target->SetDns != 0) return;
  char list[kDnsListSize];
  if (!DiscoverDnsServers(list, sizeof(list)) || list[0] == '\0') return;
  ApplyDnsList(target, list);
}

bool ApplyDnsList(CM_settings* target, const char* list) {
  if (list == nullptr || list[0] == '\0') return false;
  bool changed = false;
  const char* first_break = std::strstr(list, "\r\n");
  if (first_break != nullptr) {
    changed |= TakeEntry(target->PrimaryDNS, list, static_cast<size_t>(first_break - list), false);
    const char* second = first_break + 2;
    if (*second != '\0') {
      const char* second_break = std::strstr(second, "\r\n");
      size_t n = second_break != nullptr ? static_cast<size_t>(second_break - second) : std::strlen(second);
      changed |= TakeEntry(target->SecondaryDNS, second, n, false);
    }
  } else {
    changed |= TakeEntry(target->PrimaryDNS, list, std::strlen(list), true);
  }
  if (changed) target->SaveConfig();
  return changed;
}

void RefreshDnsSettings() { RefreshDnsSettings(control.GetSettingsPtr()); }

}  // namespace orblib::sysdns

void CLibControl::UpdateDNS() { orblib::sysdns::RefreshDnsSettings(GetSettingsPtr()); }

// Copies the system's DNS servers into the PrimaryDNS and SecondaryDNS
// settings (CLibControl::UpdateDNS).
#pragma once

class CM_settings;

namespace orblib::sysdns {

// Unless SetDns is set, takes the first two discovered servers into
// `target`'s PrimaryDNS and SecondaryDNS (compared without regard to case)
// and saves the settings once when one of them changed. Runs on the caller's
// thread; meant to be called while no check runs.
void RefreshDnsSettings(CM_settings* target);
// Steps after the discovery: takes the first two entries of `list` (entries
// ended by CR LF; a list without a line break is one entry) into `target`,
// and saves once when something changed. Returns true when it saved.
bool ApplyDnsList(CM_settings* target, const char* list);
// The same on the library's global settings.
void RefreshDnsSettings();

}  // namespace orblib::sysdns

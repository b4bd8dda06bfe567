// What ambrelle tells its user about the settings store: why a save failed
// (the library only records it, see GetLastSaveOutcome) and why a store
// that another user controls is not used.
#pragma once

#include <string>

namespace ambrelle {

// One line for an outcome of the library's store extension (ORBLIB_STORE_*):
// the path concerned and why, with the system's error text where there is
// one. Empty for ORBLIB_STORE_OK.
std::string StoreOutcomeText(int outcome, int system_error, const std::string& path);

// After a save on this thread: true when it was stored; otherwise prints
// "ambrelle: settings not saved: <why>" to standard error.
bool SaveSucceeded();

// Prints a warning when the store is refused (LoadConfig then kept the
// defaults). Returns whether the store is usable.
bool WarnIfStoreRefused();

}  // namespace ambrelle

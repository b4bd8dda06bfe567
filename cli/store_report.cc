/*
 * Turns the outcome codes of the settings store into one-line messages on stderr. Both public
 * checks hand a library query to Tell, which prints nothing when the outcome is OK and otherwise
 * wraps the reason in the caller's text.
 */
#include "cli/store_report.h"

#include <cstdio>
#include <cstring>

#include "cli/texts.h"
#include "orblib/extensions.h"

namespace ambrelle {

// `system_error` matters only for codes without a case of their own.
std::string StoreOutcomeText(int outcome, int system_error, const std::string& path) {
  switch (outcome) {
    case ORBLIB_STORE_OK:
      return "";
    case ORBLIB_STORE_LOCKED:
      return Format(kTxtStoreLocked, {path});
    case ORBLIB_STORE_NOT_A_FILE:
      return Format(kTxtStoreNotAFile, {path});
    case ORBLIB_STORE_NOT_OWNED:
      return Format(kTxtStoreNotOwned, {path});
    case ORBLIB_STORE_OTHERS_CAN_WRITE:
      return Format(kTxtStoreOthersCanWrite, {path});
    case ORBLIB_STORE_OTHERS_CAN_READ:
      return Format(kTxtStoreOthersCanRead, {path});
    default:
      // An error number of 0 would read as success, so EIO stands in for it.
      return Format(kTxtStoreSystemError, {path, std::strerror(system_error != 0 ? system_error : EIO)});
  }
}

namespace {

// Asks the library with `query`; prints `text` with the reason unless all is
// well. Returns whether it was.
bool Tell(int (*query)(int*, char*, int), TextId text) {
  int system_error = 0;
  char path[4096];
  const int outcome = query(&system_error, path, sizeof path);
  if (outcome == ORBLIB_STORE_OK) return true;
  std::fprintf(stderr, "ambrelle: %s\n", Format(text, {StoreOutcomeText(outcome, system_error, path)}).c_str());
  return false;
}

}  // namespace

// Reports on the last save, so call it right after SaveConfig.
bool SaveSucceeded() { return Tell(GetLastSaveOutcome, kTxtErrNotSaved); }

bool WarnIfStoreRefused() { return Tell(CheckSettingsStore, kTxtErrStoreRefused); }

}  // namespace ambrelle

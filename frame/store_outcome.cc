// The exported store extension (orblib/extensions.h): the outcome of the
// last save on this thread, and the trust check of the store's folder.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orblib/extensions.h"
#include "platform/registry.h"
#include "platform/store_status.h"

namespace {

int Report(const platform::StoreStatus& status, int* system_error, char* path, int path_size) {
  if (system_error != nullptr) *system_error = status.problem == platform::StoreProblem::kSystem ? status.error : 0;
  if (path != nullptr && path_size > 0) {
    const size_t n = std::min(status.path.size(), static_cast<size_t>(path_size - 1));
    std::memcpy(path, status.path.data(), n);
    path[n] = '\0';
  }
  switch (status.problem) {
    case platform::StoreProblem::kNone: return ORBLIB_STORE_OK;
    case platform::StoreProblem::kSystem: return ORBLIB_STORE_SYSTEM_ERROR;
    case platform::StoreProblem::kLocked: return ORBLIB_STORE_LOCKED;
    case platform::StoreProblem::kNotRegular: return ORBLIB_STORE_NOT_A_FILE;
    case platform::StoreProblem::kNotOwned: return ORBLIB_STORE_NOT_OWNED;
    case platform::StoreProblem::kOthersCanWrite: return ORBLIB_STORE_OTHERS_CAN_WRITE;
    case platform::StoreProblem::kOthersCanRead: return ORBLIB_STORE_OTHERS_CAN_READ;
  }
  return ORBLIB_STORE_SYSTEM_ERROR;
}

}  // namespace

extern "C" {

int GetLastSaveOutcome(int* system_error, char* path, int path_size) {
  return Report(platform::LastStoreWrite(), system_error, path, path_size);
}

int CheckSettingsStore(int* system_error, char* path, int path_size) {
  try {
    const platform::StoreStatus status = platform::CheckStoreFolder(platform::StoreDirectory());
    // A folder not made yet, or a system error, is for the next save to
    // find; here only what another user controls counts.
    if (status.problem == platform::StoreProblem::kSystem) return Report(platform::StoreStatus{}, system_error, path, path_size);
    return Report(status, system_error, path, path_size);
  } catch (...) {
    return Report(platform::StoreStatus::System(ENOMEM, ""), system_error, path, path_size);
  }
}

}  // extern "C"

// Why the per-user store (the registry file, its lock, the secret key) could
// not be used, and where: what a host shows its user when a save fails.
//
// Each thread keeps the status of its last write of the store, so that a
// host that saved (CM_settings::SaveConfig, SaveParamToRegistry, or a DNS
// refresh that saves) can ask what happened without the classic calls
// changing their shape.
#pragma once

#include <string>

namespace platform {

enum class StoreProblem {
  kNone = 0,        // stored
  kSystem,          // a call failed: `error` holds its errno
  kLocked,          // another process held the store's lock past the wait
  kNotRegular,      // `path` is a FIFO, a device or a socket, not a file
  kNotOwned,        // `path` belongs to another user
  kOthersCanWrite,  // users other than its owner may write to `path`
  kOthersCanRead,   // users other than its owner may read `path` (the key)
};

struct StoreStatus {
  StoreProblem problem = StoreProblem::kNone;
  int error = 0;     // errno for kSystem
  std::string path;  // the file or folder concerned

  bool ok() const { return problem == StoreProblem::kNone; }
  static StoreStatus System(int error, std::string path) {
    return StoreStatus{StoreProblem::kSystem, error, std::move(path)};
  }
  static StoreStatus Of(StoreProblem problem, std::string path) { return StoreStatus{problem, 0, std::move(path)}; }
};

// The status of the last write of the store made on the calling thread
// (kNone before any).
const StoreStatus& LastStoreWrite();
void SetLastStoreWrite(StoreStatus status);

// Whether the store's folder can be trusted with the settings and the key:
// the folder (symbolic links followed) and the settings file in it must be
// the user's own and writable by nobody else, and every folder above the
// folder's real path owned by the user or by root and
// not writable by others unless it is sticky (as /tmp is). A folder not made
// yet is judged by the nearest one above it that exists. The checks of ssh
// and gpg, so that another user cannot plant a key or settings.
StoreStatus CheckStoreFolder(const std::string& dir);

// Whether the open file `fd` at `path` may serve as the store's key: a
// regular file of the user's own that nobody else can read or write.
StoreStatus CheckKeyFile(int fd, const std::string& path);

}  // namespace platform

#include "platform/store_status.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

thread_local StoreStatus last_write;

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// A folder above the store: another user (root aside) could rename it or
// put something else in its place, unless it is sticky.
StoreStatus CheckAncestors(const std::string& real) {
  const uid_t me = geteuid();
  std::string path = real;
  for (;;) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return StoreStatus::System(errno, path);
    if (st.st_uid != me && st.st_uid != 0) return StoreStatus::Of(StoreProblem::kNotOwned, path);
    if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return StoreStatus::Of(StoreProblem::kOthersCanWrite, path);
    }
    if (path == "/" || path == ".") return StoreStatus{};
    path = Parent(path);
  }
}

}  // namespace

const StoreStatus& LastStoreWrite() { return last_write; }

void SetLastStoreWrite(StoreStatus status) { last_write = std::move(status); }

StoreStatus CheckStoreFolder(const std::string& dir) {
  if (dir.empty()) return StoreStatus::System(ENOENT, dir);
  std::string existing = dir;
  struct stat st;
  while (stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT) return StoreStatus::System(errno, existing);
    const std::string up = Parent(existing);
    if (up == existing) return StoreStatus::System(ENOENT, dir);
    existing = up;
  }
  if (existing != dir) return CheckAncestors(RealPath(existing));
  if (!S_ISDIR(st.st_mode)) return StoreStatus::System(ENOTDIR, dir);
  if (st.st_uid != geteuid()) return StoreStatus::Of(StoreProblem::kNotOwned, dir);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return StoreStatus::Of(StoreProblem::kOthersCanWrite, dir);
  // The settings file itself (a link may lead anywhere): the user's own, and
  // writable by nobody else. What is not a file at all is left to the store,
  // which neither reads nor replaces it.
  const std::string file = dir + "/registry.txt";
  if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_uid != geteuid()) return StoreStatus::Of(StoreProblem::kNotOwned, file);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return StoreStatus::Of(StoreProblem::kOthersCanWrite, file);
  }
  return CheckAncestors(Parent(RealPath(dir)));
}

StoreStatus CheckKeyFile(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return StoreStatus::System(errno, path);
  if (!S_ISREG(st.st_mode)) return StoreStatus::Of(StoreProblem::kNotRegular, path);
  if (st.st_uid != geteuid()) return StoreStatus::Of(StoreProblem::kNotOwned, path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return StoreStatus::Of(StoreProblem::kOthersCanWrite, path);
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) return StoreStatus::Of(StoreProblem::kOthersCanRead, path);
  return StoreStatus{};
}

}  // namespace platform

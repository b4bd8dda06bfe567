#include "platform/registry.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/reg_text.h"
#include "platform/store_status.h"

namespace platform {

struct RegKey {
  std::string path;
  uint32_t access = 0;
  bool create = false;             // the key must be written even without values
  std::vector<RegValueData> snapshot;  // the key's values when opened, plus changes
  struct Change {
    bool remove = false;
    bool only_if_missing = false;  // a default: another writer's value stands
    RegValueData value;
  };
  std::vector<Change> pending;
};

namespace {

const char kStoreFile[] = "registry.txt";
const char kLockFile[] = "registry.lock";
// A store larger than this is not ours; what lies beyond is ignored.
const size_t kMaxStoreBytes = 16u << 20;

// Serialises the read-modify-write of this process; the lock file does the
// same between processes.
std::mutex store_mu;

// How long a writer waits for another process's lock. A write holds it for
// milliseconds; a lock held longer belongs to a process that hangs (or to
// somebody's flock(1)), and waiting for ever would hang the host with it.
std::atomic<uint32_t> lock_wait_ms{5000};

std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  passwd pw;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "";
}

// Reads the store file; a missing or unreadable file reads as empty, and so
// does anything but a regular file: opening a FIFO would wait for a writer.
std::string ReadStoreText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return text;
  }
  char buffer[8192];
  while (text.size() < kMaxStoreBytes) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (text.size() > kMaxStoreBytes) text.resize(kMaxStoreBytes);
  return text;
}

RegStoreData ReadStore() {
  const std::string path = StoreFilePath();
  if (path.empty()) return RegStoreData{};
  return ParseRegStore(ReadStoreText(path));
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the store file by `text`: temporary file, sync, rename, sync of
// the folder, so a crash at any moment leaves the old file or the new one.
StoreStatus ReplaceStoreFile(const std::string& dir, const std::string& text) {
  const std::string target = dir + "/" + kStoreFile;
  struct stat st;
  // A FIFO or a device in the file's place is somebody's doing: not ours
  // to replace.
  if (lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return StoreStatus::Of(StoreProblem::kNotRegular, target);
  }
  std::string temp = dir + "/." + kStoreFile + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return StoreStatus::System(errno, dir);
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    return StoreStatus::System(error != 0 ? error : EIO, target);
  }
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return StoreStatus{};
}

// Temporary files are made only under the store lock, so one found while
// holding it was left by a writer that died before its rename.
void RemoveStaleTemporaries(const std::string& dir) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return;
  const std::string prefix = std::string(".") + kStoreFile + ".";
  while (const dirent* entry = readdir(folder)) {
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(folder), entry->d_name, 0);
  }
  closedir(folder);
}

void ApplyChange(std::vector<RegValueData>& values, const RegKey::Change& change) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!SameName(values[i].name, change.value.name)) continue;
    if (change.only_if_missing) return;
    if (change.remove) {
      values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      values[i].type = change.value.type;
      values[i].bytes = change.value.bytes;
    }
    return;
  }
  if (!change.remove) values.push_back(change.value);
}

// The lock file that serialises writers of the store between processes;
// released and closed on every way out. The wait for it is bounded.
class StoreLock {
 public:
  explicit StoreLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      status_ = StoreStatus::System(errno, path);
      return;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      status_ = StoreStatus::Of(StoreProblem::kNotRegular, path);
      Release();
      return;
    }
    const uint32_t wait = lock_wait_ms.load();
    const uint32_t start = TickCount();
    uint32_t pause = 1;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || TickCount() - start >= wait) {
        status_ = errno == EWOULDBLOCK ? StoreStatus::Of(StoreProblem::kLocked, path) : StoreStatus::System(errno, path);
        Release();
        return;
      }
      SleepMs(pause);
      pause = pause < 50 ? pause * 2 : 50;
    }
  }
  ~StoreLock() { Release(); }  // closing releases the lock
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  const StoreStatus& status() const { return status_; }

 private:
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  StoreStatus status_;
};

StoreStatus CommitUnguarded(RegKey* key) {
  if (key->pending.empty() && !key->create) return StoreStatus{};
  const std::string dir = StoreDirectory();
  std::lock_guard<std::mutex> lock(store_mu);
  StoreStatus status = MakeStoreFolders(dir);
  if (!status.ok()) return status;
  StoreLock store_lock(dir + "/" + kLockFile);
  if (!store_lock.status().ok()) return store_lock.status();
  RemoveStaleTemporaries(dir);
  // Re-read under the lock: another handle or process may have written
  // since this handle took its snapshot.
  RegStoreData store = ParseRegStore(ReadStoreText(dir + "/" + kStoreFile));
  RegKeyData& data = store.AddKey(key->path);
  for (const RegKey::Change& change : key->pending) ApplyChange(data.values, change);
  status = ReplaceStoreFile(dir, FormatRegStore(store));
  key->pending.clear();
  key->create = false;
  return status;
}

int OpenUnguarded(RegKey* parent, const char* subkey, uint32_t access, bool create, RegKey** result) {
  const std::string path = JoinKeyPath(parent != nullptr ? parent->path : "", subkey != nullptr ? subkey : "");
  // A store that another user controls is neither read nor written.
  const StoreStatus trust = CheckStoreFolder(StoreDirectory());
  if (trust.problem != StoreProblem::kNone && trust.problem != StoreProblem::kSystem) {
    if (create) SetLastStoreWrite(trust);
    return kRegAccessDenied;
  }
  RegStoreData store;
  {
    std::lock_guard<std::mutex> lock(store_mu);
    store = ReadStore();
  }
  const bool exists = store.KeyExists(path);
  if (!exists && !create) return kRegNotFound;
  std::unique_ptr<RegKey> key(new RegKey);
  key->path = path;
  key->access = access;
  key->create = !exists;
  if (RegKeyData* data = store.FindKey(path)) {
    key->snapshot = data->values;
    key->path = data->path;  // keep the case the key was created with
  }
  *result = key.release();
  return kRegOk;
}

// Nothing may throw out of the store: a shortage of memory is a failed call.
// Every commit leaves its outcome for LastStoreWrite.
int Commit(RegKey* key) {
  // A handle with nothing to write (one opened to read) leaves the outcome
  // of the last real write as it was: a read must not turn a failed save
  // into "saved".
  if (key->pending.empty() && !key->create) return kRegOk;
  StoreStatus status;
  try {
    status = CommitUnguarded(key);
  } catch (...) {
    key->pending.clear();
    status = StoreStatus::System(ENOMEM, StoreFilePath());
  }
  const bool ok = status.ok();
  try {
    SetLastStoreWrite(std::move(status));
  } catch (...) {
  }
  return ok ? kRegOk : kRegWriteFault;
}

int Open(RegKey* parent, const char* subkey, uint32_t access, bool create, RegKey** result) {
  if (result == nullptr) return kRegInvalidParameter;
  *result = nullptr;
  try {
    return OpenUnguarded(parent, subkey, access, create, result);
  } catch (...) {
    return kRegWriteFault;
  }
}

}  // namespace

StoreStatus MakeStoreFolders(const std::string& dir) {
  const StoreStatus trust = CheckStoreFolder(dir);
  if (trust.problem != StoreProblem::kNone && trust.problem != StoreProblem::kSystem) return trust;
  if (dir.empty()) return StoreStatus::System(ENOENT, dir);
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return StoreStatus::System(errno, part);
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return StoreStatus::System(errno, dir);
  if (!S_ISDIR(st.st_mode)) return StoreStatus::System(ENOTDIR, dir);
  return StoreStatus{};
}

void SetStoreLockWaitMs(uint32_t ms) { lock_wait_ms.store(ms); }

std::string StoreDirectory() {
  const char* own = getenv("ORBLIB_CONFIG_DIR");
  if (own != nullptr && own[0] != '\0') {
    std::string dir = own;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/ambrelle";
  const std::string home = HomeFolder();
  if (home.empty()) return "";
  return home + "/.config/ambrelle";
}

std::string StoreFilePath() {
  const std::string dir = StoreDirectory();
  return dir.empty() ? dir : dir + "/" + kStoreFile;
}

int RegOpenKey(RegKey* parent, const char* subkey, uint32_t access, RegKey** result) {
  return Open(parent, subkey, access, false, result);
}

int RegCreateKey(RegKey* parent, const char* subkey, uint32_t access, RegKey** result) {
  if (parent != nullptr && (parent->access & kKeyCreateSubKey) == 0 && subkey != nullptr && subkey[0] != '\0') {
    if (result != nullptr) *result = nullptr;
    return kRegAccessDenied;
  }
  return Open(parent, subkey, access, true, result);
}

int RegQueryValue(RegKey* key, const char* name, uint32_t* type, void* data, uint32_t* size) {
  if (key == nullptr || (data != nullptr && size == nullptr)) return kRegInvalidParameter;
  if ((key->access & kKeyQueryValue) == 0) return kRegAccessDenied;
  const std::string_view wanted = name != nullptr ? name : "";
  for (const RegValueData& value : key->snapshot) {
    if (!SameName(value.name, wanted)) continue;
    const uint32_t length = static_cast<uint32_t>(value.bytes.size());
    if (type != nullptr) *type = value.type;
    if (data != nullptr && *size < length) {
      *size = length;
      return kRegMoreData;
    }
    if (data != nullptr && length != 0) memcpy(data, value.bytes.data(), length);
    if (size != nullptr) *size = length;
    return kRegOk;
  }
  return kRegNotFound;
}

namespace {

int SetValue(RegKey* key, const char* name, uint32_t type, const void* data, uint32_t size, bool only_if_missing) {
  if (key == nullptr || (data == nullptr && size != 0) || size > kRegMaxValueSize) return kRegInvalidParameter;
  if ((key->access & kKeySetValue) == 0) return kRegAccessDenied;
  try {
    RegKey::Change change;
    change.only_if_missing = only_if_missing;
    change.value.name = name != nullptr ? name : "";
    change.value.type = type;
    if (size != 0) change.value.bytes.assign(static_cast<const char*>(data), size);
    key->pending.push_back(change);
    ApplyChange(key->snapshot, change);
    return kRegOk;
  } catch (...) {
    return kRegWriteFault;
  }
}

}  // namespace

int RegSetValue(RegKey* key, const char* name, uint32_t type, const void* data, uint32_t size) {
  return SetValue(key, name, type, data, size, false);
}

int RegSetDefaultValue(RegKey* key, const char* name, uint32_t type, const void* data, uint32_t size) {
  return SetValue(key, name, type, data, size, true);
}

int RegDeleteValue(RegKey* key, const char* name) {
  if (key == nullptr) return kRegInvalidParameter;
  if ((key->access & kKeySetValue) == 0) return kRegAccessDenied;
  const std::string_view wanted = name != nullptr ? name : "";
  bool found = false;
  for (const RegValueData& value : key->snapshot) found = found || SameName(value.name, wanted);
  if (!found) return kRegNotFound;
  try {
    RegKey::Change change;
    change.remove = true;
    change.value.name = wanted;
    key->pending.push_back(change);
    ApplyChange(key->snapshot, change);
    return kRegOk;
  } catch (...) {
    return kRegWriteFault;
  }
}

int RegFlushKey(RegKey* key) {
  if (key == nullptr) return kRegInvalidParameter;
  return Commit(key);
}

int RegCloseKey(RegKey* key) {
  if (key == nullptr) return kRegOk;
  const int status = Commit(key);
  delete key;
  return status;
}

}  // namespace platform

// The per-user registry: keys holding typed values, kept in one
// human-readable text file per user.
//
// The calls are shaped like the classic registry's, so code written against
// "open the key, query the value with its type and size, close" reads the
// same here. Keys form a tree under the user's root (a null parent); paths
// use '\' between names; key and value names match without regard to ASCII
// letter case and keep the case they were created with.
//
// Where the file lives: $ORBLIB_CONFIG_DIR when set, else
// $XDG_CONFIG_HOME/ambrelle, else ~/.config/ambrelle; the file is
// "registry.txt" in that folder (mode 0600; the folder is made 0700).
//
// A handle reads a snapshot of its key taken when it was opened. Changes
// made through a handle are written when it is flushed or closed, all of
// them in one replace of the file: the new contents go to a temporary file
// that is synced and renamed over the old one, under a lock file (waited for
// a bounded time, see SetStoreLockWaitMs), so readers and other processes
// see the old file or the new one, never a torn one. Only the handle's own
// changes are applied, to the file as it is under the lock: of two writers
// of one value the last one wins, and values neither changed stay. A missing, empty, truncated or malformed
// file gives whatever well-formed lines it holds; a FIFO, a device or a
// socket in the file's place reads as empty and is never written over.
//
// A store folder that another user owns or may write to (see
// CheckStoreFolder) is neither read nor written: opening a key there fails
// with kRegAccessDenied.
#pragma once

#include <cstdint>
#include <string>

#include "platform/store_status.h"

namespace platform {

// Value types, numbered as the classic registry numbers them.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;        // text; its size includes the NUL
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;     // 4 bytes, little-endian
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;

// Access rights of a handle.
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr uint32_t kKeyCreateSubKey = 0x0004;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;
constexpr uint32_t kKeyAllAccess = 0xF003F;

// Results.
constexpr int kRegOk = 0;
constexpr int kRegNotFound = 2;         // no such key or value
constexpr int kRegAccessDenied = 5;     // the handle lacks the right
constexpr int kRegInvalidParameter = 87;
constexpr int kRegMoreData = 234;       // the caller's buffer is too small
constexpr int kRegWriteFault = 29;      // the file could not be replaced

// Largest value accepted, in bytes.
constexpr uint32_t kRegMaxValueSize = 1 << 20;

struct RegKey;  // a handle; null as a parent means the user's root

// Opens an existing key `subkey` below `parent` (null: the root).
int RegOpenKey(RegKey* parent, const char* subkey, uint32_t access, RegKey** result);
// Opens `subkey`, creating it (and the keys above it) when missing; a key
// created is written at the handle's flush or close.
int RegCreateKey(RegKey* parent, const char* subkey, uint32_t access, RegKey** result);

// Reads value `name` (null or "" is the key's unnamed value). `type` and
// `data` may be null. `size` (null only when `data` is null) holds the
// capacity of `data` in bytes and receives the size of the value; when the
// value is larger than the capacity nothing is copied and kRegMoreData is
// returned. With `data` null the size alone is reported.
int RegQueryValue(RegKey* key, const char* name, uint32_t* type, void* data, uint32_t* size);
// Sets value `name` to `size` bytes of `data` of type `type`.
int RegSetValue(RegKey* key, const char* name, uint32_t type, const void* data, uint32_t size);
// The same, but only when the store holds no value `name` at the moment the
// change is written: a value another writer stored meanwhile stands.
int RegSetDefaultValue(RegKey* key, const char* name, uint32_t type, const void* data, uint32_t size);
int RegDeleteValue(RegKey* key, const char* name);
// Writes the handle's changes now. A failed write (kRegWriteFault) leaves
// its reason in LastStoreWrite (platform/store_status.h).
int RegFlushKey(RegKey* key);
// Writes the handle's changes and frees the handle. Null is allowed.
int RegCloseKey(RegKey* key);

// Closes a handle when it goes out of scope.
class ScopedRegKey {
 public:
  ScopedRegKey() = default;
  ~ScopedRegKey() { RegCloseKey(key_); }
  ScopedRegKey(const ScopedRegKey&) = delete;
  ScopedRegKey& operator=(const ScopedRegKey&) = delete;

  RegKey* get() const { return key_; }
  RegKey** receive() { return &key_; }  // for RegOpenKey/RegCreateKey
  int Close() {
    const int status = RegCloseKey(key_);
    key_ = nullptr;
    return status;
  }

 private:
  RegKey* key_ = nullptr;
};

// The folder of the store (see above), without a trailing '/'; empty when
// no folder can be named (no environment and no home folder).
std::string StoreDirectory();
// Full path of the store file; empty as above.
std::string StoreFilePath();

// Makes the store folder `dir` and the folders above it (new ones private),
// after checking that the folder can be trusted (CheckStoreFolder).
StoreStatus MakeStoreFolders(const std::string& dir);

// Test hook: how long a writer waits for another process's lock (default
// 5000 ms, on the library's clock) before the write fails as kLocked.
void SetStoreLockWaitMs(uint32_t ms);

}  // namespace platform

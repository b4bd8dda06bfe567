#include "platform/user_secret.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/registry.h"

namespace platform {

namespace {

const char kMagic[4] = {'O', 'P', 'W', '1'};
const char kKeyFile[] = "secret.key";

static_assert(kSealOverhead == sizeof kMagic + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES);

// Serialises key creation within the process; link() does it between
// processes.
std::mutex key_mu;

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Reads the key file. A key that another user owns, or that others may read
// or write, is refused (`status` says why): sealing with it would hand the
// secret to them. Opening never blocks, so a FIFO in the key's place is
// refused too rather than waited on.
bool ReadKey(const std::string& path, unsigned char key[crypto_secretbox_KEYBYTES], StoreStatus* status) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *status = StoreStatus::System(errno, path);
    return false;
  }
  *status = CheckKeyFile(fd, path);
  struct stat st;
  bool ok = status->ok() && fstat(fd, &st) == 0 && st.st_size == crypto_secretbox_KEYBYTES;
  if (status->ok() && !ok) *status = StoreStatus::System(EINVAL, path);
  size_t done = 0;
  while (ok && done < crypto_secretbox_KEYBYTES) {
    const ssize_t n = read(fd, key + done, crypto_secretbox_KEYBYTES - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  close(fd);
  return ok;
}

// Makes the key file when it is missing: the new key is written to a
// temporary file and linked into place, so a key file is never seen half
// written and, of two processes racing, both end up with the winner's key.
bool MakeKey(const std::string& path, StoreStatus* status) {
  // The store's folder and every missing folder above it (a new account
  // has no ~/.config yet).
  *status = MakeStoreFolders(path.substr(0, path.rfind('/')));
  if (!status->ok()) return false;
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *status = StoreStatus::System(errno, path);
    return false;
  }
  unsigned char key[crypto_secretbox_KEYBYTES];
  crypto_secretbox_keygen(key);
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < sizeof key) {
    const ssize_t n = write(fd, key + done, sizeof key - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  sodium_memzero(key, sizeof key);
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  if (!ok) *status = StoreStatus::System(errno != 0 ? errno : EIO, path);
  unlink(temp.c_str());
  return ok;
}

bool UserKey(bool create, unsigned char key[crypto_secretbox_KEYBYTES], StoreStatus* status) {
  const std::string path = UserKeyFilePath();
  if (!SodiumReady() || path.empty()) {
    *status = StoreStatus::System(ENOKEY, path);
    return false;
  }
  // A key in a folder that another user controls may have been planted.
  *status = CheckStoreFolder(StoreDirectory());
  if (status->problem != StoreProblem::kNone && status->problem != StoreProblem::kSystem) return false;
  std::lock_guard<std::mutex> lock(key_mu);
  if (ReadKey(path, key, status)) return true;
  if (!create || status->problem != StoreProblem::kSystem || status->error != ENOENT) {
    return false;  // never replace a key
  }
  return MakeKey(path, status) && ReadKey(path, key, status);
}

}  // namespace

std::string UserKeyFilePath() {
  const std::string dir = StoreDirectory();
  return dir.empty() ? dir : dir + "/" + kKeyFile;
}

int SealForUser(const void* plain, size_t size, std::string* sealed, StoreStatus* why) {
  StoreStatus ignored;
  if (why == nullptr) why = &ignored;
  if (sealed == nullptr || (plain == nullptr && size != 0)) {
    *why = StoreStatus::System(EINVAL, "");
    return 0;
  }
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!UserKey(true, key, why)) return 0;
  std::string out(kSealOverhead + size, '\0');
  unsigned char* bytes = reinterpret_cast<unsigned char*>(out.data());
  memcpy(bytes, kMagic, sizeof kMagic);
  unsigned char* nonce = bytes + sizeof kMagic;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  const unsigned char empty = 0;
  const unsigned char* message = size != 0 ? static_cast<const unsigned char*>(plain) : &empty;
  const int rc = crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, message, size, nonce, key);
  sodium_memzero(key, sizeof key);
  if (rc != 0) return 0;
  sealed->swap(out);
  return 1;
}

int OpenForUser(const void* sealed, size_t size, std::string* plain) {
  if (plain == nullptr || sealed == nullptr || size < kSealOverhead) return 0;
  const unsigned char* bytes = static_cast<const unsigned char*>(sealed);
  if (memcmp(bytes, kMagic, sizeof kMagic) != 0) return 0;
  unsigned char key[crypto_secretbox_KEYBYTES];
  StoreStatus ignored;
  if (!UserKey(false, key, &ignored)) return 0;
  const unsigned char* nonce = bytes + sizeof kMagic;
  const unsigned char* box = nonce + crypto_secretbox_NONCEBYTES;
  const size_t box_size = size - sizeof kMagic - crypto_secretbox_NONCEBYTES;
  std::string out(box_size - crypto_secretbox_MACBYTES, '\0');
  unsigned char scratch = 0;
  unsigned char* target = out.empty() ? &scratch : reinterpret_cast<unsigned char*>(out.data());
  const int rc = crypto_secretbox_open_easy(target, box, box_size, nonce, key);
  sodium_memzero(key, sizeof key);
  if (rc != 0) {
    sodium_memzero(out.data(), out.size());
    return 0;
  }
  plain->swap(out);
  sodium_memzero(out.data(), out.size());
  return 1;
}

}  // namespace platform

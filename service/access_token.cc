/*
 * Holds one token in memory and compares request headers with it. Load runs first and either reads
 * the file or has Renew make it; Renew ends in Read too, so token_ is filled only from the file.
 * When a header does not match, Accepts calls Reload, which reads again if the file's inode or
 * time changed. mu_ guards the token, the file's identity and the time of the last look, and is
 * not held during file access.
 */
#include "service/access_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ambrelle::service {
namespace {

// `bytes` may be at most 64, the size of the buffer; 32 bytes give 64 digits, and a byte 0xA7
// becomes "a7".
std::string RandomHex(size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  unsigned char buffer[64];
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(buffer + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  for (size_t i = 0; i < bytes; ++i) {
    out += kHex[buffer[i] >> 4];
    out += kHex[buffer[i] & 15];
  }
  return out;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool AccessToken::Read(std::string* error) {
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Taken from the open descriptor, so inode and time belong to the file whose text is read, even
  // if the path is replaced meanwhile.
  fstat(fd, &st);
  char buffer[256];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n < 0) {
    *error = "cannot read " + path_ + ": " + std::strerror(errno);
    return false;
  }
  std::string text(buffer, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.size() < 32) {
    *error = path_ + " holds no token (remove it or run: ambrelle serve --new-token)";
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  token_ = text;
  mtime_ = st.st_mtim;
  inode_ = st.st_ino;
  return true;
}

bool AccessToken::Load(bool* made, std::string* error) {
  *made = false;
  if (access(path_.c_str(), F_OK) != 0 && errno == ENOENT) {
    if (!Renew(error)) return false;
    *made = true;
    return true;
  }
  return Read(error);
}

bool AccessToken::Renew(std::string* error) {
  std::string token = RandomHex(32);
  std::string temp = path_ + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  // The mode given to open counts only for a file it creates; a leftover temp file would keep its
  // old one.
  fchmod(fd, 0600);
  std::string line = token + "\n";
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
  close(fd);
  // The rename swaps in the whole file at once, so a reader finds the old token or the new one,
  // never a part.
  if (!ok || rename(temp.c_str(), path_.c_str()) != 0) {
    *error = "cannot write " + path_ + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return Read(error);
}

void AccessToken::Reload() {
  time_t now = time(nullptr);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (now == checked_) return;
    checked_ = now;
  }
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (st.st_ino == inode_ && st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec) return;
  }
  std::string error;
  Read(&error);  // a file that cannot be read keeps the token in force
}

bool AccessToken::Accepts(const std::string& authorization) {
  static const std::string kScheme = "Bearer ";
  // Refuses a bare "Bearer " as well, so an empty text is not compared with a token_ that is still
  // empty before Load.
  if (authorization.size() <= kScheme.size() || authorization.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string given = authorization.substr(kScheme.size());
  if (SameText(given, token())) return true;
  Reload();
  return SameText(given, token());
}

}  // namespace ambrelle::service

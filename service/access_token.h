// The bearer token that requests to the service must carry. It is made on
// the first start (32 random bytes, hexadecimal) into a file of its own in
// the settings folder, mode 0600, and shown that once; `serve --new-token`
// replaces it. A running service notices a replaced file and takes the new
// token, so the old one stops working without a restart.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <string>

namespace ambrelle::service {

class AccessToken {
 public:
  explicit AccessToken(std::string path) : path_(std::move(path)) {}

  // Reads the token, making one when there is none (`made` says so). False
  // with a one-line `error` when the file cannot be read or written.
  bool Load(bool* made, std::string* error);
  // Writes a new token over the old one.
  bool Renew(std::string* error);
  // The value of an Authorization header is "Bearer <token>" (compared in
  // constant time). Re-reads the file at most once a second when it changed.
  bool Accepts(const std::string& authorization);

  std::string token() {
    std::lock_guard<std::mutex> lock(mu_);
    return token_;
  }
  const std::string& path() const { return path_; }

 private:
  bool Read(std::string* error);
  void Reload();

  std::string path_;
  std::mutex mu_;
  std::string token_;
  // The file read last: a renewal writes a new file (another inode) over it.
  ino_t inode_ = 0;
  struct timespec mtime_ {};
  time_t checked_ = 0;
};

}  // namespace ambrelle::service

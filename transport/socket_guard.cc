/*
 * Counts the system calls in progress on one descriptor under mu_, so that a stop from another
 * thread does not close it beneath a running call. Begin and BeginConnect raise calls_, End and
 * EndConnect lower it, and the one that reaches zero after a pending Close does the real closing.
 * OpenGuardedSocket makes a descriptor and passes its ownership to a guard.
 */
#include "transport/socket_guard.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

SocketGuard::~SocketGuard() {
  std::lock_guard<std::mutex> lock(mu_);
  // No call can be in progress when the owner is destroyed.
  if (fd_ >= 0) CloseNowLocked(SHUT_RD);
}

bool SocketGuard::Adopt(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0 || fd < 0) return false;
  fd_ = fd;
  closing_ = false;
  return true;
}

int SocketGuard::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0 || closing_ || calls_ > 0) return -1;
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int SocketGuard::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closing_ ? -1 : fd_;
}

int SocketGuard::Begin() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0 || closing_) return -1;
  ++calls_;
  return fd_;
}

void SocketGuard::End() {
  std::lock_guard<std::mutex> lock(mu_);
  if (calls_ > 0) --calls_;
  if (calls_ == 0 && closing_) CloseNowLocked(SHUT_RD);
}

bool SocketGuard::BeginConnect(int* fd, int* wake_fd) {
  // Made before the lock is taken, so a failure returns with nothing to undo.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0 || closing_ || wake_fd_ >= 0) {
    close(wake);
    return false;
  }
  ++calls_;
  wake_fd_ = wake;
  *fd = fd_;
  *wake_fd = wake;
  return true;
}

void SocketGuard::EndConnect() {
  std::lock_guard<std::mutex> lock(mu_);
  if (wake_fd_ >= 0) {
    // Closed under the lock, so a concurrent Close cannot write to a number already reused
    // elsewhere.
    close(wake_fd_);
    wake_fd_ = -1;
  }
  if (calls_ > 0) --calls_;
  if (calls_ == 0 && closing_) CloseNowLocked(SHUT_RD);
}

void SocketGuard::Close(int how_first) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return;
  if (calls_ == 0) {
    CloseNowLocked(how_first);
    return;
  }
  // A call is in progress (on another thread): wake it, leave the close to it.
  closing_ = true;
  shutdown(fd_, SHUT_RDWR);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
      // the counter can't overflow from one write; the shutdown above stands anyway
    }
  }
}

// The caller must hold mu_ and have no call in progress.
void SocketGuard::CloseNowLocked(int how_first) {
  shutdown(fd_, how_first);
  close(fd_);
  fd_ = -1;
  closing_ = false;
}

int OpenGuardedSocket(SocketGuard& guard, int type, int protocol) {
  if (guard.IsOpen()) return kSocketAlreadyHeld;
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return kSocketCantCreate;
  // While a close is pending IsOpen gives false, yet Adopt refuses because fd_ is still held; the
  // new descriptor is closed here so that it doesn't leak.
  if (!guard.Adopt(fd)) {
    close(fd);
    return kSocketAlreadyHeld;
  }
  return kSocketOpened;
}

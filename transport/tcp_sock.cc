#include "transport/tcp_sock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/clock.h"
#include "transport/address.h"
#include "transport/result_text.h"

static_assert(TCPSock::kOk == kSocketOpened && TCPSock::kCantCreate == kSocketCantCreate &&
              TCPSock::kAlreadyCreated == kSocketAlreadyHeld);

namespace {

// A time limit of `ms` milliseconds (0: none) that began at tick `start`.
struct Limit {
  uint32_t start;
  uint32_t ms;
  // Milliseconds left, or 0 once the limit has passed; UINT32_MAX for none.
  uint32_t Left() const {
    if (ms == 0) return UINT32_MAX;
    const uint32_t elapsed = platform::TickCount() - start;
    return elapsed >= ms ? 0 : ms - elapsed;
  }
};

// Connects the guarded socket to addr:port, blocking until it succeeds or
// fails, until another thread stops the socket, or until the limit passes
// (*timed_out set). True when connected.
bool ConnectGuarded(SocketGuard& guard, uint32_t addr, uint16_t port, const Limit& limit,
                    bool* timed_out) {
  int fd = -1;
  int wake = -1;
  if (!guard.BeginConnect(&fd, &wake)) return false;
  const sockaddr_in sa = IPv4SocketAddress(addr, port);
  // Non-blocking connect and a poll that also watches the wake-up: a stop
  // from another thread must end the wait at once, whatever the state of
  // the handshake.
  int flags = fcntl(fd, F_GETFL);
  bool ok = flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  if (ok) {
    int rc;
    do {
      rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ok = errno == EINPROGRESS;
      while (ok) {
        const uint32_t left = limit.Left();
        if (left == 0) {
          // No answer to the SYN in time (a blackholed host).
          *timed_out = true;
          ok = false;
          break;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        int n = poll(fds, 2, left == UINT32_MAX ? -1 : platform::PollSliceMs(left));
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
        if (n < 0 || fds[1].revents != 0) {
          ok = false;
          break;
        }
        if (fds[0].revents == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        break;
      }
    }
    if (fcntl(fd, F_SETFL, flags) != 0) ok = false;
  }
  guard.EndConnect();
  // A stop that came during the wait has closed the socket in EndConnect.
  return ok && guard.IsOpen();
}

}  // namespace

int TCPSock::Connect(const char* spec, uint16_t default_port) {
  int opened = OpenGuardedSocket(guard_, SOCK_STREAM, IPPROTO_TCP);
  if (opened != kSocketOpened) return opened;
  if (stop_flag != nullptr && stop_flag->load(std::memory_order_acquire) != 0) {
    Close();
    return kCantConnect;
  }
  uint16_t port = 0;
  uint32_t addr = ResolveHostSpec(spec, default_port, &port);
  if (addr == kNoAddress) {
    Close();
    return kHostNotFound;
  }
  if (!ConnectGuarded(guard_, addr, port, Limit{limit_start_, limit_ms_}, &timed_out_)) {
    Close();
    return kCantConnect;
  }
  return kOk;
}

int TCPSock::Receive(int size, char* buffer) {
  if (size <= 0 || buffer == nullptr) return 0;
  if (WaitWithinLimit() < 1) return -1;
  int fd = guard_.Begin();
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = recv(fd, buffer, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  guard_.End();
  return static_cast<int>(n);
}

int TCPSock::Send(int length, const char* data) {
  if (length < 0 || (data == nullptr && length > 0)) return -1;
  int fd = guard_.Begin();
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  guard_.End();
  return static_cast<int>(n);
}

int TCPSock::ReadLine(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  std::memset(buffer, 0, static_cast<size_t>(size));
  int count = 0;
  for (;;) {
    int room = size - count - 3;
    int got = room > 0 ? Receive(room, buffer + count) : 0;
    if (got <= 0) break;
    count += got;
    if (count + 4 >= size || buffer[count - 1] == '\n') break;
  }
  int cut = 0;
  if (count > 0 && buffer[count - 1] == '\n') {
    buffer[count - 1] = '\0';
    cut = 1;
    if (count >= 2 && buffer[count - 2] == '\r') {
      buffer[count - 2] = '\0';
      cut = 2;
    }
  }
  return count - cut;
}

int TCPSock::SendLine(const char* text) {
  if (text == nullptr) text = "";
  size_t len = std::strlen(text);
  if (len + 3 > 500) {
    int a = Send(static_cast<int>(len), text);
    if (a < 1) return 0;
    int b = Send(2, "\r\n");
    if (b < 1) return 0;
    return a + b;
  }
  char line[512];
  std::memcpy(line, text, len);
  line[len] = '\r';
  line[len + 1] = '\n';
  int n = Send(static_cast<int>(len + 2), line);
  return n < 1 ? 0 : n;
}

int TCPSock::SendAll(int length, const char* data) {
  int sent = 0;
  while (sent < length) {
    int n = Send(length - sent, data + sent);
    if (n < 1) return 0;
    sent += n;
  }
  return sent;
}

int TCPSock::WaitReadable(int timeout_ms) {
  int fd = guard_.Begin();
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  guard_.End();
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}

void TCPSock::Close() { guard_.Close(SHUT_RD); }

void TCPSock::SetTimeLimit(uint32_t ms) {
  limit_start_ = platform::TickCount();
  limit_ms_ = ms;
  timed_out_ = false;
}

int TCPSock::WaitWithinLimit() {
  const Limit limit{limit_start_, limit_ms_};
  if (limit.ms == 0) return 1;
  for (;;) {
    const uint32_t left = limit.Left();
    if (left == 0) {
      timed_out_ = true;
      return 0;
    }
    // The poll runs as a call on the descriptor, so a stop from another
    // thread (which shuts the socket down) wakes it at once.
    int fd = guard_.Begin();
    if (fd < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, platform::PollSliceMs(left));
    const int error = errno;
    guard_.End();
    if (n > 0 || (n < 0 && error != EINTR)) return 1;
  }
}

int TCPSock::HasInput() {
  int fd = guard_.Begin();
  if (fd < 0) return 0;
  char byte;
  ssize_t n;
  do {
    n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  guard_.End();
  return n > 0 ? 1 : 0;
}

char* TCPSock::GetErrorText(int code, char* buffer, int size) {
  return FillResultText(code, kCantListen, kMessageBase, "TCPSock::Stupid!", buffer, size);
}

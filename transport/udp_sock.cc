/*
 * Moves IPv4 datagrams through one socket whose descriptor is borrowed from guard_ with Begin and
 * handed back with End around each system call. A socket has to be created before it can be bound,
 * connected or used. The shared state is peer: SetDestination and a successful ReceiveFrom write
 * it, SendTo and ConnectToPeer read it. Peeks may consume an error the kernel reports once, so it
 * is parked in peek_error_ for the next ReceiveFrom.
 */
#include "transport/udp_sock.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>

#include "transport/address.h"
#include "transport/result_text.h"

// Create returns the result of OpenGuardedSocket unchanged, so the two sets of codes must have
// equal values.
static_assert(UDPSock::kOk == kSocketOpened && UDPSock::kCantCreate == kSocketCantCreate &&
              UDPSock::kAlreadyCreated == kSocketAlreadyHeld);

namespace {

// Uniform over 0 .. 32767, independent per thread.
int RandomPortOffset() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 32767)(engine);
}

}  // namespace

UDPSock::UDPSock() : last_error(0), peer{}, last_source{} {}

int UDPSock::Create() {
  int rc = OpenGuardedSocket(guard_, SOCK_DGRAM, IPPROTO_UDP);
  if (rc == kOk) peek_error_ = 0;  // an error of an earlier socket
  return rc;
}

int UDPSock::Bind(uint16_t port) {
  const sockaddr_in sa = IPv4SocketAddress(htonl(INADDR_ANY), port);
  int fd = guard_.Begin();
  int rc = -1;
  if (fd >= 0) {
    rc = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    guard_.End();
  }
  // A missing descriptor leaves rc at -1 and counts as a failed bind. The close lets BindLocalPort
  // call Create again without getting kAlreadyCreated.
  if (rc != 0) {
    Close();
    return kCantBind;
  }
  return kOk;
}

uint16_t UDPSock::BindLocalPort(uint16_t start_port) {
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    last_error = Create();
    if (last_error != kOk) return 0;
    // The offset is at most 32767, so the sum stays within 200 to 32967: it fits 16 bits and is
    // never 0.
    uint16_t port = attempt == 0 ? start_port : static_cast<uint16_t>(RandomPortOffset() + 200);
    // Only a start_port of 0 gets here, on attempt 0, so the port is 1222.
    if (port == 0) port = static_cast<uint16_t>(kDefaultLocalPort + attempt);
    last_error = Bind(port);
    if (last_error == kOk) return port;
  }
  return 0;
}

int UDPSock::SetDestination(const char* spec, uint16_t default_port) {
  uint16_t port = 0;
  uint32_t addr = ResolveHostSpec(spec, default_port, &port);
  if (addr == kNoAddress) {
    Close();
    return kHostNotFound;
  }
  peer = IPv4SocketAddress(addr, port);
  return kOk;
}

int UDPSock::Open(const char* host, uint16_t port) {
  int rc = Create();
  if (rc != kOk) return rc;
  rc = SetDestination(host, port);
  if (rc != kOk) return rc;
  // With host "h:7000" and port 5000, SetDestination stored 7000; this puts 5000 back.
  peer.sin_port = htons(port);
  return kOk;
}

int UDPSock::ConnectToPeer() {
  int fd = guard_.Begin();
  if (fd < 0) return kHostNotFound;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  guard_.End();
  return rc == 0 ? kOk : kHostNotFound;
}

void UDPSock::KeepPeekError(int error) {
  if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) peek_error_ = error;
}

int UDPSock::SendTo(int length, const char* data) {
  if (length < 0 || (data == nullptr && length > 0)) return -1;
  int fd = guard_.Begin();
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  } while (n < 0 && errno == EINTR);
  guard_.End();
  return static_cast<int>(n);
}

int UDPSock::ReceiveFrom(int size, char* buffer) {
  if (size < 0 || (buffer == nullptr && size > 0)) return -1;
  last_source = sockaddr_in{};
  if (peek_error_ != 0) {
    // The caller finds the kept error in errno, as if recvfrom had just failed; clearing it below
    // makes it come up once.
    errno = peek_error_;
    peek_error_ = 0;
    return -1;
  }
  int fd = guard_.Begin();
  if (fd < 0) return -1;
  socklen_t len = sizeof last_source;
  ssize_t n;
  do {
    n = recvfrom(fd, buffer, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&last_source),
                 &len);
  } while (n < 0 && errno == EINTR);
  guard_.End();
  // An empty datagram (n is 0) sets last_source but leaves peer as it was.
  if (n > 0) peer = last_source;
  return static_cast<int>(n);
}

int UDPSock::IsReadable() {
  int fd = guard_.Begin();
  if (fd < 0) return 0;
  pollfd p{fd, POLLIN, 0};
  // ppoll is used because the timeout of poll can't go below a millisecond unless it is 0.
  timespec wait{0, 1000};  // one microsecond
  int n = ppoll(&p, 1, &wait, nullptr);
  guard_.End();
  return n == 1 ? 1 : 0;
}

void UDPSock::Close() { guard_.Close(SHUT_RD); }

char* UDPSock::GetErrorText(int code, char* buffer, int size) {
  return FillResultText(code, kNetworkDown, kMessageBase, "UDPSock::Stupid!", buffer, size);
}

int UDPSock::PeekSender(sockaddr_in* from) {
  int fd = guard_.Begin();
  if (fd < 0) return 0;
  sockaddr_in src{};
  socklen_t len = sizeof src;
  char byte;
  // Asking for 0 bytes still fills in the sender, and success returns 0, so only a negative n
  // means failure.
  ssize_t n = recvfrom(fd, &byte, 0, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&src), &len);
  const int error = errno;
  guard_.End();
  if (n < 0) {
    KeepPeekError(error);
    return 0;
  }
  if (from) *from = src;
  return 1;
}

int UDPSock::PeekHead(sockaddr_in* from, char* head, int size) {
  if (head == nullptr || size < 0) return -1;
  int fd = guard_.Begin();
  if (fd < 0) return -1;
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n = recvfrom(fd, head, static_cast<size_t>(size), MSG_PEEK | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&src), &len);
  // Saved before End, whose own calls could overwrite errno.
  const int error = errno;
  guard_.End();
  if (n < 0) {
    KeepPeekError(error);
    return -1;
  }
  if (from) *from = src;
  return static_cast<int>(n);
}

void UDPSock::DiscardDatagram() {
  int fd = guard_.Begin();
  if (fd < 0) return;
  char byte;
  // A datagram receive drops whatever doesn't fit, so reading 0 bytes removes the whole datagram.
  ssize_t n = recv(fd, &byte, 0, MSG_DONTWAIT);
  (void)n;
  guard_.End();
}

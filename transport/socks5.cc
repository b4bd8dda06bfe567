#include "transport/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/format.h"
#include "transport/address.h"
#include "transport/result_text.h"
#include "transport/text.h"

namespace {

// RFC 1929 and RFC 1928 name their lengths in one byte.
constexpr size_t kMaxFieldLength = 255;

// The IPv4 address of a dotted text (any form inet_aton takes, as inet_addr
// did), or false for anything else, which then travels as a name.
bool DottedAddress(const char* text, uint32_t* addr) {
  in_addr a{};
  if (text == nullptr || inet_aton(text, &a) == 0 || a.s_addr == kNoAddress) return false;
  *addr = a.s_addr;
  return true;
}

// ATYP, DST.ADDR and DST.PORT (host-order port) into `out`; the length
// written, 0 when a name is too long for its length byte. `out` holds at
// least 4 + 256 + 2 bytes.
int PutDestination(const char* host, uint16_t port, unsigned char* out) {
  int n = 0;
  uint32_t addr = 0;
  if (DottedAddress(host, &addr)) {
    out[n++] = 0x01;
    std::memcpy(out + n, &addr, 4);
    n += 4;
  } else {
    size_t len = host ? std::strlen(host) : 0;
    if (len > kMaxFieldLength) return 0;
    out[n++] = 0x03;
    out[n++] = static_cast<unsigned char>(len);
    if (len > 0) std::memcpy(out + n, host, len);
    n += static_cast<int>(len);
  }
  out[n++] = static_cast<unsigned char>(port >> 8);
  out[n++] = static_cast<unsigned char>(port & 0xFF);
  return n;
}

// Receives exactly `size` bytes; false when a receive gives less than 1.
bool ReceiveExact(TCPSock& sock, unsigned char* buffer, int size) {
  int got = 0;
  while (got < size) {
    int n = sock.Receive(size - got, reinterpret_cast<char*>(buffer) + got);
    if (n < 1) return false;
    got += n;
  }
  return true;
}

}  // namespace

Socks5::Socks5()
    : proxy_host{},
      proxy_port(0),
      login{},
      password{},
      state(kNotInitialized),
      bound_type(0),
      bound_address(0),
      bound_name{},
      bound_port(0),
      stop_flag(nullptr) {}

Socks5::~Socks5() {
  Reset();
  state = kNotInitialized;
}

void Socks5::Initialize(const char* host, uint16_t port, const char* user, const char* pass) {
  if (state != kNotInitialized) return;
  CopyText(proxy_host, kTextSize, host);
  proxy_port = port;
  if (user != nullptr && pass != nullptr && user[0] != '\0') {
    CopyText(login, kTextSize, user);
    CopyText(password, kTextSize, pass);
  } else {
    login[0] = '\0';
    password[0] = '\0';
  }
  state = kReady;
}

int Socks5::Connect(const char* host, uint16_t port, uint32_t* bound_address_out,
                    uint16_t* bound_port_out) {
  int rc = Negotiate(kCmdConnect, host, port, bound_address_out, bound_port_out);
  if (rc == kOk) state = kConnected;
  return rc;
}

int Socks5::UdpAssociate(const char* host, uint16_t port, uint32_t* bound_address_out,
                         uint16_t* bound_port_out) {
  int rc = Negotiate(kCmdUdpAssociate, host, port, bound_address_out, bound_port_out);
  if (rc == kOk) state = kAssociated;
  return rc;
}

void Socks5::Reset() {
  control.Close();
  state = kReady;
}

void Socks5::Close() {
  Reset();
  state = kNotInitialized;
}

char* Socks5::GetErrorText(int code, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return buffer;
  uint32_t id = kMessageBase + static_cast<uint32_t>(code);
  FillResultText(code, 15, kMessageBase, "Socks5::Stupid!", buffer, size);
  if (buffer[0] == '\0') {
    platform::FormatText(buffer, size, "VOID ERROR DESCRIPTION - code %i, id %i", code,
                         static_cast<int>(id));
  }
  return buffer;
}

int Socks5::Negotiate(uint8_t cmd, const char* host, uint16_t port, uint32_t* bound_address_out,
                      uint16_t* bound_port_out) {
  if (state != kReady) return kBadState;
  // Lengths that don't fit their byte are refused before anything is sent.
  if (std::strlen(login) > kMaxFieldLength || std::strlen(password) > kMaxFieldLength) {
    return kAuthFailed;
  }
  uint32_t dotted = 0;
  if (!DottedAddress(host, &dotted) && host != nullptr && std::strlen(host) > kMaxFieldLength) {
    return kHostUnreachable;
  }
  // A stop that found no connection to close is seen by the connect.
  control.stop_flag = stop_flag;
  if (control.Connect(proxy_host, proxy_port) != TCPSock::kOk) return kCantConnectProxy;
  int rc = Authenticate();
  if (rc == kOk) rc = SendRequest(host, port, cmd);
  if (rc == kOk) rc = ReceiveReply();
  // CONNECT needs no bound address (the tunnel is this connection); UDP
  // ASSOCIATE needs an IPv4 relay, which a name does not give.
  if (rc == kOk && bound_type == 1 && cmd == kCmdUdpAssociate) rc = kBadAddressType;
  if (rc != kOk) {
    control.Close();
    return rc;
  }
  if (bound_address_out) *bound_address_out = bound_type == 0 ? bound_address : kNoAddress;
  if (bound_port_out) *bound_port_out = bound_port;
  return kOk;
}

int Socks5::Authenticate() {
  bool with_login = login[0] != '\0';
  if (with_login) {
    control.Send(4, "\x05\x02\x00\x02");
  } else {
    control.Send(3, "\x05\x01\x00");
  }
  unsigned char answer[2];
  if (!ReceiveExact(control, answer, 2)) return kConnectionLost;
  // An answer of another protocol version (a Socks4 server, or bytes of
  // something else) is no method choice; the request that would follow
  // would wait for a reply that never comes.
  if (answer[0] != 0x05) return kUnknownError;
  if (answer[1] == 0x00) return kOk;
  if (!with_login) return kAuthRequired;
  if (answer[1] != 0x02) return kAuthNotSupported;

  size_t ulen = std::strlen(login);
  size_t plen = std::strlen(password);
  if (ulen > kMaxFieldLength || plen > kMaxFieldLength) return kAuthFailed;
  unsigned char request[3 + 2 * kMaxFieldLength];
  size_t n = 0;
  request[n++] = 0x01;
  request[n++] = static_cast<unsigned char>(ulen);
  std::memcpy(request + n, login, ulen);
  n += ulen;
  request[n++] = static_cast<unsigned char>(plen);
  std::memcpy(request + n, password, plen);
  n += plen;
  control.Send(static_cast<int>(n), reinterpret_cast<const char*>(request));
  // The copy of the password on the stack goes as soon as it is sent.
  std::memset(request, 0, sizeof request);
  if (!ReceiveExact(control, answer, 2)) return kConnectionLost;
  return answer[1] == 0x00 ? kOk : kAuthFailed;
}

int Socks5::SendRequest(const char* host, uint16_t port, uint8_t cmd) {
  unsigned char request[3 + 1 + 1 + kMaxFieldLength + 2];
  request[0] = 0x05;
  request[1] = cmd;
  request[2] = 0x00;
  int n = PutDestination(host, port, request + 3);
  if (n == 0) return kHostUnreachable;
  int sent = control.Send(3 + n, reinterpret_cast<const char*>(request));
  return sent == 0 ? kConnectionLost : kOk;
}

int Socks5::ReceiveReply() {
  unsigned char reply[kTextSize];
  int got = 0;
  // The reply's own length is known only after its 5th byte; nothing beyond
  // it may be taken, since after a CONNECT the following bytes belong to
  // the tunnelled stream.
  int need = 7;
  while (got < need) {
    int n = control.Receive(need - got, reinterpret_cast<char*>(reply) + got);
    if (n < 1) break;
    got += n;
    if (got >= 5) {
      if (reply[3] == 0x01) need = 10;
      else if (reply[3] == 0x03) need = 7 + reply[4];
    }
  }
  if (got < need) return kUnknownError;  // too short, or cut off
  if (reply[0] != 0x05) return kUnknownError;
  if (reply[1] != 0x00) return reply[1] <= 8 ? static_cast<int>(reply[1]) : static_cast<int>(kUnknownError);
  if (reply[3] == 0x01) {
    bound_type = 0;
    std::memcpy(&bound_address, reply + 4, 4);
    std::memcpy(&bound_port, reply + 8, 2);
    bound_name[0] = '\0';
    return kOk;
  }
  if (reply[3] == 0x03) {
    int len = reply[4];
    bound_type = 1;
    std::memcpy(bound_name, reply + 5, static_cast<size_t>(len));
    bound_name[len] = '\0';
    std::memcpy(&bound_port, reply + 5 + len, 2);
    bound_address = kNoAddress;
    return kOk;
  }
  return kUnknownError;
}

int Socks5::WrapDatagram(const char* host, uint16_t port, int length, const char* data,
                         int capacity, char* out) {
  unsigned char header[3 + 1 + 1 + kMaxFieldLength + 2];
  header[0] = header[1] = header[2] = 0x00;
  int n = PutDestination(host, port, header + 3);
  if (n == 0) return 0;
  int header_len = 3 + n;
  if (out == nullptr || capacity < header_len) return 0;
  std::memcpy(out, header, static_cast<size_t>(header_len));
  int copy = length > 0 && data != nullptr ? length : 0;
  if (copy > capacity - header_len) copy = capacity - header_len;
  if (copy > 0) std::memcpy(out + header_len, data, static_cast<size_t>(copy));
  return header_len + copy;
}

int Socks5::UnwrapDatagram(int length, const char* datagram, int capacity, char* out) {
  if (datagram == nullptr || out == nullptr || length < 7 || capacity <= 0) return 0;
  const auto* d = reinterpret_cast<const unsigned char*>(datagram);
  if (d[0] != 0 || d[1] != 0 || d[2] != 0) {
    int copy = length < capacity ? length : capacity;
    std::memcpy(out, datagram, static_cast<size_t>(copy));
    return copy;
  }
  int header;
  if (d[3] == 0x01) header = 10;
  else if (d[3] == 0x03) header = 7 + d[4];
  else return 0;
  if (length <= header) return 0;
  int copy = length - header;
  if (copy > capacity) copy = capacity;
  std::memcpy(out, datagram + header, static_cast<size_t>(copy));
  return copy;
}

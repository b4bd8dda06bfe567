/*
 * Gives its callers one TCP stream whether the connection is direct or tunnelled. CreateSocket
 * picks the route that Initialize recorded, connects through direct or proxy, and stores the
 * chosen TCPSock in active; the line, byte and wait calls then forward to that pointer and need no
 * knowledge of the route. Shutdown may clear state and active from another thread, so both are
 * atomic and both are checked before forwarding.
 */
#include "transport/client_tcp_sock.h"

#include "platform/format.h"
#include "transport/address.h"
#include "transport/client_route.h"
#include "transport/text.h"

ClientTCPSock::ClientTCPSock()
    : state(kNew),
      active(nullptr),
      proxied(0),
      use_proxy(0),
      proxy_host{},
      proxy_port(0),
      login{},
      password{},
      host{},
      error_text{} {}

ClientTCPSock::~ClientTCPSock() {
  Shutdown();
  state = kNew;
}

void ClientTCPSock::Initialize(const char* proxy_host_in, uint16_t proxy_port_in,
                               const char* login_in, const char* password_in) {
  if (state != kNew && state != kRouteRecorded) return;
  host[0] = '\0';
  use_proxy = RecordProxyRoute(proxy_host_in, proxy_port_in, login_in, password_in, kTextSize,
                               proxy_host, &proxy_port, login, password);
  error_text[0] = '\0';
  active = nullptr;
  state = kRouteRecorded;
}

int ClientTCPSock::CreateSocket(const char* spec, uint16_t default_port, uint16_t port_override) {
  // A failed attempt below leaves state at 1, so it can be repeated without a new Initialize.
  if (state != kRouteRecorded) {
    CopyText(error_text, kTextSize, "ClientTCPSock::Stupid!");
    return 1;
  }
  uint16_t port = 0;
  SplitHostPort(spec, default_port, host, &port, kTextSize);
  if (port_override != 0) port = port_override;

  if (use_proxy) {
    proxy.Initialize(proxy_host, proxy_port, login, password);
    int rc = proxy.Connect(host, port, nullptr, nullptr);
    if (rc != Socks5::kOk) {
      KeepErrorText(proxy, rc, error_text, kTextSize);
      // Socks5::Initialize does nothing unless the client is new or closed, so a retry needs this
      // to take the recorded proxy.
      proxy.Close();
      return 1;
    }
    proxied = 1;
    active = proxy.GetStream();
    state = kConnected;
    return 0;
  }

  int rc = direct.Connect(host, port);
  if (rc != TCPSock::kOk) {
    KeepErrorText(direct, rc, error_text, kTextSize);
    direct.Close();
    return 1;
  }
  proxied = 0;
  active = &direct;
  state = kConnected;
  return 0;
}

int ClientTCPSock::ReadLine(char* buffer, int size) {
  // Loaded once: Shutdown may null active after the check, but the local pointer still names a
  // member of this object.
  TCPSock* stream = active.load();
  if (state != kConnected || stream == nullptr) return 0;
  return stream->ReadLine(buffer, size);
}

int ClientTCPSock::SendLine(const char* text) {
  TCPSock* stream = active.load();
  if (state != kConnected || stream == nullptr) return 0;
  return stream->SendLine(text);
}

int ClientTCPSock::Receive(char* buffer, int size) {
  TCPSock* stream = active.load();
  if (state != kConnected || stream == nullptr) return -1;
  return stream->Receive(size, buffer);
}

int ClientTCPSock::SendAll(const char* data, int length) {
  TCPSock* stream = active.load();
  if (state != kConnected || stream == nullptr) return 0;
  return stream->SendAll(length, data);
}

int ClientTCPSock::WaitReadable(int timeout_ms) {
  TCPSock* stream = active.load();
  if (state != kConnected || stream == nullptr) return -1;
  return stream->WaitReadable(timeout_ms);
}

int ClientTCPSock::ReleaseDirect() {
  if (state != kConnected || proxied != 0 || active.load() != &direct) return -1;
  int fd = direct.Release();
  if (fd < 0) return -1;
  // direct has given up the descriptor, so calls must stop reaching it; state 1 lets CreateSocket
  // or AdoptDirect run again.
  active = nullptr;
  state = kRouteRecorded;
  return fd;
}

bool ClientTCPSock::AdoptDirect(int fd) {
  // The state is tested first, so outside state 1 Adopt is not called and the caller keeps fd.
  if (state != kRouteRecorded || !direct.Adopt(fd)) return false;
  proxied = 0;
  active = &direct;
  state = kConnected;
  return true;
}

int ClientTCPSock::HasInput() {
  TCPSock* stream = active.load();
  if (state != kConnected || stream == nullptr) return 0;
  return stream->HasInput();
}

void ClientTCPSock::SetTimeLimit(uint32_t ms) {
  // Before CreateSocket no stream is active, so the limit goes to both and holds for whichever
  // route is taken.
  direct.SetTimeLimit(ms);
  proxy.GetStream()->SetTimeLimit(ms);
}

bool ClientTCPSock::TimedOut() { return direct.TimedOut() || proxy.GetStream()->TimedOut(); }

int ClientTCPSock::GetSocket() {
  TCPSock* stream = active.load();
  if (state != kConnected || stream == nullptr) return kInvalidSocket;
  return stream->GetHandle();
}

void ClientTCPSock::Shutdown() {
  proxy.Reset();
  proxy.Close();
  direct.Close();
  active = nullptr;
  state = kRouteRecorded;
}

void ClientTCPSock::GetErrorDescription(int code, char* out) {
  if (out == nullptr) return;
  // A stored failure text wins whatever code is passed; code shows only in the fallback.
  if (error_text[0] == '\0') {
    platform::FormatText(out, kTextSize, "CLIENT TCP SOCK - VOID ERROR DESCRIPTION FOR CODE %i", code);
  } else {
    CopyText(out, kTextSize, error_text);
  }
}

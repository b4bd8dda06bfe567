/*
 * Copies a caller's proxy parameters into a socket object's own buffers and reports whether a
 * proxy was named.
 */
#include "transport/client_route.h"

#include "transport/text.h"

int32_t RecordProxyRoute(const char* proxy_host_in, uint16_t proxy_port_in, const char* login_in,
                         const char* password_in, int text_size, char* proxy_host,
                         uint16_t* proxy_port, char* login, char* password) {
  if (proxy_host_in == nullptr || proxy_host_in[0] == '\0') return 0;
  CopyText(proxy_host, text_size, proxy_host_in);
  *proxy_port = proxy_port_in;
  if (login_in != nullptr && password_in != nullptr) {
    CopyText(login, text_size, login_in);
    CopyText(password, text_size, password_in);
  } else {
    // Emptied so that credentials of an earlier route are not offered to this proxy.
    login[0] = '\0';
    password[0] = '\0';
  }
  return 1;
}

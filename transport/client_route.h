// What ClientTCPSock and ClientUDPSock share: the recording of a proxy route
// in their fixed-size fields, and the keeping of a failure's text.
#pragma once

#include <cstdint>

// Records the proxy part of a route: when `proxy_host_in` names a proxy its
// host and port are copied, with the login and password when both are given
// (else both emptied), and 1 is returned; otherwise 0, the fields untouched.
// Every text field has `text_size` bytes.
int32_t RecordProxyRoute(const char* proxy_host_in, uint16_t proxy_port_in, const char* login_in,
                         const char* password_in, int text_size, char* proxy_host,
                         uint16_t* proxy_port, char* login, char* password);

// Replaces `error_text` (size bytes) with the text `source` gives for its
// result code `code`; empty when it gives none (no library control).
template <class Source>
void KeepErrorText(Source& source, int code, char* error_text, int size) {
  error_text[0] = '\0';
  source.GetErrorText(code, error_text, size);
}

#include "transport/client_tcp_sock.h"
ClientTCPSock::ClientTCPSock() : state(0), active(nullptr), proxied(0), use_proxy(0), proxy_host{}, proxy_port(0), login{}, password{}, host{}, error_text{} {}
ClientTCPSock::~ClientTCPSock() {}
void ClientTCPSock::Initialize(const char*, uint16_t, const char*, const char*) {}
int ClientTCPSock::CreateSocket(const char*, uint16_t, uint16_t) { return 1; }
int ClientTCPSock::ReadLine(char*, int) { return 0; }
int ClientTCPSock::SendLine(const char*) { return 0; }
int ClientTCPSock::GetSocket() { return kInvalidSocket; }
void ClientTCPSock::Shutdown() {}
void ClientTCPSock::GetErrorDescription(int, char* out) { out[0] = 0; }

#include "transport/client_udp_sock.h"
ClientUDPSock::ClientUDPSock() : state(0), proxied(0), use_proxy(0), proxy_host{}, proxy_port(0), login{}, password{}, external_address{}, peer_host{}, peer_port(0), socket_port(0), error_text{} {}
ClientUDPSock::~ClientUDPSock() {}
void ClientUDPSock::Initialize(const char*, uint16_t, const char*, const char*, const char*) {}
uint16_t ClientUDPSock::CreateSocket(const char*) { return 0; }
int ClientUDPSock::SetDestination(const char*, uint16_t) { return 0; }
int ClientUDPSock::Send(int, const char*) { return 0; }
int ClientUDPSock::Receive(int, char*) { return 0; }
int ClientUDPSock::IsReadable() { return 1; }
void ClientUDPSock::Shutdown() {}
void ClientUDPSock::GetErrorDescription(char* out) { out[0] = 0; }
bool ClientUDPSock::FromExpectedSender(const sockaddr_in&) const { return true; }

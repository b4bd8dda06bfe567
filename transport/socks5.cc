#include "transport/socks5.h"
Socks5::Socks5() : proxy_host{}, proxy_port(0), login{}, password{}, state(0), bound_type(0), bound_address(0), bound_name{}, bound_port(0) {}
Socks5::~Socks5() {}
void Socks5::Initialize(const char*, uint16_t, const char*, const char*) {}
int Socks5::Connect(const char*, uint16_t, uint32_t*, uint16_t*) { return kBadState; }
int Socks5::UdpAssociate(const char*, uint16_t, uint32_t*, uint16_t*) { return kBadState; }
void Socks5::Reset() {}
void Socks5::Close() {}
char* Socks5::GetErrorText(int, char* b, int) { return b; }
int Socks5::WrapDatagram(const char*, uint16_t, int, const char*, int, char*) { return 0; }
int Socks5::UnwrapDatagram(int, const char*, int, char*) { return 0; }
int Socks5::Negotiate(uint8_t, const char*, uint16_t, uint32_t*, uint16_t*) { return kBadState; }
int Socks5::Authenticate() { return kConnectionLost; }
int Socks5::SendRequest(const char*, uint16_t, uint8_t) { return kConnectionLost; }
int Socks5::ReceiveReply() { return kUnknownError; }

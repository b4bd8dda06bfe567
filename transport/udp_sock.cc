#include "transport/udp_sock.h"
UDPSock::UDPSock() : last_error(0), peer{}, last_source{} {}
int UDPSock::Create() { return kCantCreate; }
int UDPSock::Bind(uint16_t) { return kCantBind; }
uint16_t UDPSock::BindLocalPort(uint16_t) { return 0; }
int UDPSock::SetDestination(const char*, uint16_t) { return kHostNotFound; }
int UDPSock::Open(const char*, uint16_t) { return kCantCreate; }
int UDPSock::SendTo(int, const char*) { return -1; }
int UDPSock::ReceiveFrom(int, char*) { return -1; }
int UDPSock::IsReadable() { return 0; }
void UDPSock::Close() {}
char* UDPSock::GetErrorText(int, char* b, int) { return b; }

#include "transport/tcp_sock.h"
int TCPSock::Connect(const char*, uint16_t) { return kCantCreate; }
int TCPSock::Receive(int, char*) { return -1; }
int TCPSock::Send(int, const char*) { return -1; }
int TCPSock::ReadLine(char*, int) { return 0; }
int TCPSock::SendLine(const char*) { return 0; }
void TCPSock::Close() {}
char* TCPSock::GetErrorText(int, char* b, int) { return b; }

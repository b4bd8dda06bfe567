#include "transport/socket_guard.h"
SocketGuard::~SocketGuard() {}
bool SocketGuard::Adopt(int) { return false; }
int SocketGuard::Get() const { return -1; }
int SocketGuard::Begin() { return -1; }
void SocketGuard::End() {}
bool SocketGuard::BeginConnect(int*, int*) { return false; }
void SocketGuard::EndConnect() {}
void SocketGuard::Close(int) {}
void SocketGuard::CloseNowLocked(int) {}

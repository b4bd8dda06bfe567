// The text of a socket class's result code, shared by TCPSock, UDPSock and
// Socks5: codes 1..last_code are catalogue messages base + code, any other
// code gets the class's fallback text.
#pragma once

#include <cstdint>

// Fills `buffer` (size bytes) and returns it; a null buffer or a size <= 0 is
// returned untouched. A catalogue text leaves the buffer untouched when no
// library control exists (LoadMessage).
char* FillResultText(int code, int last_code, uint32_t base, const char* fallback, char* buffer,
                     int size);

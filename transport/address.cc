#include "transport/address.h"
void FormatIPv4(uint32_t, char* out) { out[0] = 0; }
uint16_t SwapPort(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t ResolveHost(const char*) { return kNoAddress; }
uint16_t SplitHostPort(const char*, uint16_t d, char* h, uint16_t* p, int) { if (h) h[0] = 0; if (p) *p = d; return d; }

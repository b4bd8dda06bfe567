/*
 * Copies at most 299 bytes of exchanger text, leaving room for the terminator; null gives "".
 */
#include "verdict/verdict_info.h"

#include <cstring>

namespace verdict {

void VerdictInfo::SetExchanger(const char* text) {
  size_t n = text != nullptr ? strnlen(text, kExchangerSize - 1) : 0;
  std::memcpy(exchanger, text != nullptr ? text : "", n);
  exchanger[n] = '\0';
}

}  // namespace verdict

// The address-line parser, in both forms: the first byte picks free text
// (even) or CSV (odd) and the line number; the rest is the line.
#include <cstring>
#include <string>

#include "fuzz/fuzz_entry.h"
#include "fuzz/fuzz_support.h"
#include "orblib/email.h"

FUZZ_ENTRY(email) {
  fuzz::InputReader in(data, size);
  const uint8_t selector = in.Byte();
  const int csv = selector & 1;
  const int line_no = selector >> 1;
  // Lines arrive as C texts: a NUL inside ends the line there.
  const std::string line(reinterpret_cast<const char*>(in.rest()), in.rest_size());

  CM_email record;
  record.SetEmail(line.c_str(), csv, line_no);
  const int state = record.state.load();
  FUZZ_CHECK(state == Ready || state == Complete);
  if (state == Ready) {
    // A parsed address has its "@" and is no longer than the line.
    FUZZ_CHECK(record.email != nullptr);
    FUZZ_CHECK(std::strlen(record.email) <= line.size());
    char* domain = record.GetDomain();
    FUZZ_CHECK(domain != nullptr && domain > record.email);
    FUZZ_CHECK(domain[-1] == '@');
  } else {
    FUZZ_CHECK(record.result.load() == BadSyntax);
  }
  char text[CM_email::kResultTextSize];
  record.GetResultStr(text, sizeof text);
  FUZZ_CHECK(std::memchr(text, '\0', sizeof text) != nullptr);
  // A second line on the same record after a reset parses as on a new one.
  record.Clear();
  FUZZ_CHECK(record.state.load() == Empty);
  record.SetEmail(line.c_str(), csv ^ 1, line_no);
  return 0;
}

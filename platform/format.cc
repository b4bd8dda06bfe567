#include "platform/format.h"

#include <cstdint>

namespace platform {

namespace {

// Appends to a buffer of fixed capacity (size > 0), dropping what does not
// fit while keeping room for the NUL.
class BoundedWriter {
 public:
  BoundedWriter(char* buffer, int size) : buffer_(buffer), limit_(size > 0 ? size - 1 : 0) {}
  void Put(char c) {
    if (used_ < limit_) buffer_[used_++] = c;
  }
  void Put(const char* text) {
    while (*text != '\0' && used_ < limit_) buffer_[used_++] = *text++;
  }
  int Finish() {
    buffer_[used_] = '\0';
    return used_;
  }

 private:
  char* buffer_;
  int limit_;
  int used_ = 0;
};

void PutInt(BoundedWriter& out, int32_t value) {
  char digits[12];
  int n = 0;
  // Work with the magnitude as unsigned, so INT_MIN prints correctly.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) out.Put('-');
  while (n > 0) out.Put(digits[--n]);
}

}  // namespace

int FormatTextV(char* buffer, int size, const char* format, va_list args) {
  if (buffer == nullptr || size <= 0) return 0;
  BoundedWriter out(buffer, size);
  if (format == nullptr) return out.Finish();
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    const char directive = p[1];
    if (directive == 's') {
      const char* text = va_arg(args, const char*);
      out.Put(text != nullptr ? text : "(null)");
      ++p;
    } else if (directive == 'i' || directive == 'd') {
      PutInt(out, va_arg(args, int));
      ++p;
    } else if (directive == '%') {
      out.Put('%');
      ++p;
    } else {
      // Not ours: copy the percent sign and go on with what follows, which
      // also keeps a lone '%' at the end of the template.
      out.Put('%');
    }
  }
  return out.Finish();
}

int FormatText(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FormatTextV(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace platform

// StrTableLoadString: the string callback installed at attach.
#include <cstring>

#include "frame/string_resource.h"
#include "lang/str_table.h"

namespace {

// The next value a template takes, read the way platform::FormatText reads
// it: 's' for a text, 'i' for a number, 0 at the end of the template.
char NextPlaceholder(const char*& p) {
  for (; *p != '\0'; ++p) {
    if (*p != '%') continue;
    const char directive = p[1];
    if (directive == 's' || directive == 'i' || directive == 'd') {
      p += 2;
      return directive == 's' ? 's' : 'i';
    }
    if (directive == '%') ++p;
  }
  return 0;
}

// Texts of the tables come from language files, and many serve as
// templates filled by the library's callers with the values the built-in
// text names. A text that asks for other values, or more of them, would
// make the formatter read values that were never passed (a "%s" where a
// number was passed reads the number as an address). True when the
// placeholders of `text` are those of `reference`, in order, or the first
// of them.
bool FitsTemplate(const char* text, const char* reference) {
  for (;;) {
    const char wanted = NextPlaceholder(text);
    if (wanted == 0) return true;
    if (NextPlaceholder(reference) != wanted) return false;
  }
}

}  // namespace

int StrTableLoadString(void* module, uint32_t id, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  int length = 0;
  const char* text = FindString(id, &length);
  // Neither table knows the id: the string resource of the module asked
  // about (ours for catalogue messages, the host's when it passes its own).
  if (text == nullptr) return LoadResourceString(module, id, buffer, size);
  // The pointer stays valid after the lock is left: the tables are loaded at
  // attach only, before any other thread asks.
  size_t n = static_cast<size_t>(length);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  n = strnlen(text, n);  // a NUL inside the string ends it
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  // A table text unfit for the module's own template gives way to it.
  char probe[2];
  if (LoadResourceString(module, id, probe, sizeof probe) > 0) {
    const char* reference = FindResourceString(id);
    if (reference != nullptr && !FitsTemplate(buffer, reference)) {
      return LoadResourceString(module, id, buffer, size);
    }
  }
  return static_cast<int>(n);
}

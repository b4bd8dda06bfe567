/*
 * Adds languageOffset to the id and has the current control's LoadStringA supply the text.
 */
#include "frame/messages.h"

#include "frame/globals.h"

int LoadMessage(uint32_t id, char* buffer, int size) {
  CLibControl* current = currentControl;
  if (current == nullptr) return 0;
  return current->LoadStringA(moduleHandle, id + static_cast<uint32_t>(languageOffset), buffer, size);
}

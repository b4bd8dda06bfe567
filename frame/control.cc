// CLibControl and CLibStrings. FlushDnsCache lives with the exchanger cache
// (dns/) and UpdateDNS with the system DNS refresh (sysdns/).
#include "orblib/control.h"

#include <cstddef>

#include "frame/default_settings.h"
#include "frame/globals.h"
#include "frame/string_resource.h"
#include "platform/socket_layer.h"

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares without regard to ASCII letter case, whatever locale the host
// has set; `field` is read no further than its capacity.
bool SameAddress(const char* field, size_t capacity, const char* text) {
  for (size_t i = 0; i < capacity; ++i) {
    if (AsciiLower(field[i]) != AsciiLower(text[i])) return false;
    if (text[i] == '\0') return true;
  }
  return false;
}

}  // namespace

CLibControl::CLibControl() : stringCallback(nullptr) { currentControl = this; }

// A copy is built like any other control: it becomes the current one, as its
// destructor will clear it.
CLibControl::CLibControl(const CLibControl& other) : stringCallback(other.stringCallback) {
  currentControl = this;
}

CLibControl::~CLibControl() { currentControl = nullptr; }

CLibControl& CLibControl::operator=(const CLibControl& other) {
  stringCallback = other.stringCallback;
  return *this;
}

int CLibControl::InitializeLibrary(StringCallback callback) {
  if (callback != nullptr) stringCallback = callback;
  if (platform::SocketLayerStart() == 0) return 0;
  settings.LoadConfig();
  return 1;
}

void CLibControl::UninitializeLibrary() { platform::SocketLayerStop(); }

int CLibControl::LoadStringA(void* module, uint32_t id, char* buffer, int size) {
  if (stringCallback != nullptr) return stringCallback(module, id, buffer, size);
  return LoadResourceString(module, id, buffer, size);
}

int CLibControl::IsDefaultEmail() {
  return SameAddress(settings.YourEmail, sizeof settings.YourEmail, kDefaultYourEmail) ? 1 : 0;
}

CM_settings* CLibControl::GetSettingsPtr() { return &settings; }

void CLibStrings::InitString(unsigned long id, char* buffer, int size) {
  CLibControl* current = currentControl;
  if (current == nullptr) return;
  current->LoadStringA(moduleHandle, static_cast<uint32_t>(id) + static_cast<uint32_t>(languageOffset), buffer, size);
}

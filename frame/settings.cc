// CM_settings: defaults, copies, and the per-user store of the settings.
#include "orblib/settings.h"
#include "orblib/setting_names.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <sodium.h>

#include "frame/default_settings.h"
#include "frame/registry_keys.h"
#include "platform/registry.h"
#include "platform/user_secret.h"

namespace {

// Largest value taken for a text (NUL included) and for the divider.
constexpr uint32_t kTextLimit = 298;
constexpr uint32_t kDividerLimit = 3;
// Area that LoadParamFromRegistry reads LangName into.
constexpr uint32_t kParamArea = 100;

enum class Kind { kNumber, kText, kPassword, kDivider };

struct Field {
  const char* name;
  Kind kind;
  size_t offset;
};

#define NUMBER(f) {#f, Kind::kNumber, offsetof(CM_settings, f)},
#define TEXT(f) {#f, Kind::kText, offsetof(CM_settings, f)},
#define SECRET(f) {#f, Kind::kPassword, offsetof(CM_settings, f)},
#define DIVIDER(f) {#f, Kind::kDivider, offsetof(CM_settings, f)},

// Every setting, in declaration order, under its value name.
constexpr Field kFields[] = {ORBLIB_SETTINGS(NUMBER, TEXT, SECRET, DIVIDER)};

#undef NUMBER
#undef TEXT
#undef SECRET
#undef DIVIDER

// The list follows the declarations (settings.h): a field added there and
// not to the list, or out of its place, fails here.
constexpr bool InDeclarationOrder() {
  for (size_t i = 1; i < sizeof kFields / sizeof kFields[0]; ++i) {
    if (kFields[i].offset <= kFields[i - 1].offset) return false;
  }
  return true;
}
static_assert(InDeclarationOrder(), "ORBLIB_SETTINGS is out of the order of CM_settings' fields");

constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

template <typename T>
T* At(CM_settings* s, const Field& f) {
  return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(s) + f.offset);
}
template <typename T>
const T* At(const CM_settings* s, const Field& f) {
  return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(s) + f.offset);
}

bool SameValue(const CM_settings& a, const CM_settings& b, const Field& f) {
  if (f.kind == Kind::kNumber) return *At<int32_t>(&a, f) == *At<int32_t>(&b, f);
  const size_t capacity = f.kind == Kind::kDivider ? CM_settings::kDividerSize : CM_settings::kTextSize;
  return strncmp(At<char>(&a, f), At<char>(&b, f), capacity) == 0;
}

// How a setting stood in the store when it was last loaded.
enum class Stored { kMissing, kTaken, kRewrite /* a password kept in clear */ };

// The settings as LoadConfig last read them in this process, and from which
// store file. A save writes what differs from them into the store as it is
// at that moment, under its lock; a setting left as loaded is written only
// where the store lacks it. Two processes that each change one setting at
// the same time then both keep their change, where writing every value from
// the snapshot each one read at start would lose one of them.
struct Baseline {
  std::mutex mu;
  bool valid = false;
  std::string store;
  CM_settings values;
  Stored stored[kFieldCount] = {};
};

Baseline& LoadedBaseline() {
  static Baseline* baseline = new Baseline;  // never destroyed: used up to exit
  return *baseline;
}

// Sets a text field to `text`, cut to fit, and clears the rest of it.
template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  memset(field, 0, N);
  memcpy(field, text, strnlen(text, N - 1));
}

// Places `size` bytes read from the store into a text field of `capacity`
// bytes, which is always left NUL-terminated. The rest of the field is
// cleared, so no byte of an earlier, longer value (a password) lingers.
void PlaceText(char* field, size_t capacity, const char* bytes, size_t size) {
  const size_t n = size < capacity ? size : capacity - 1;
  memcpy(field, bytes, n);
  memset(field + n, 0, capacity - n);
}

Stored LoadNumber(platform::RegKey* key, const char* name, int32_t* field) {
  unsigned char bytes[4];
  uint32_t size = sizeof bytes;
  if (platform::RegQueryValue(key, name, nullptr, bytes, &size) != platform::kRegOk) return Stored::kMissing;
  // Whatever its type, a value of at most 4 bytes is taken byte for byte
  // into the low-order bytes; the bytes beyond it keep their value.
  uint32_t value = static_cast<uint32_t>(*field);
  for (uint32_t i = 0; i < size; ++i) {
    value = (value & ~(0xFFu << (8 * i))) | (static_cast<uint32_t>(bytes[i]) << (8 * i));
  }
  *field = static_cast<int32_t>(value);
  return Stored::kTaken;
}

Stored LoadText(platform::RegKey* key, const char* name, char* field, size_t capacity, uint32_t limit) {
  char bytes[kTextLimit];
  uint32_t size = limit;
  if (platform::RegQueryValue(key, name, nullptr, bytes, &size) != platform::kRegOk) return Stored::kMissing;
  PlaceText(field, capacity, bytes, size);
  return Stored::kTaken;
}

Stored LoadPassword(platform::RegKey* key, char* field, size_t capacity) {
  uint32_t type = 0;
  uint32_t size = 0;
  if (platform::RegQueryValue(key, "Socks5Password", &type, nullptr, &size) != platform::kRegOk) {
    return Stored::kMissing;
  }
  if (type != platform::kRegBinary) {
    // Stored in clear by an older version or by hand: taken like any text,
    // and protected at the next save.
    LoadText(key, "Socks5Password", field, capacity, kTextLimit);
    return Stored::kRewrite;
  }
  if (size > platform::kSealOverhead + kTextLimit) return Stored::kMissing;
  unsigned char sealed[platform::kSealOverhead + kTextLimit];
  if (platform::RegQueryValue(key, "Socks5Password", nullptr, sealed, &size) != platform::kRegOk) {
    return Stored::kMissing;
  }
  std::string plain;
  if (platform::OpenForUser(sealed, size, &plain) == 0) return Stored::kMissing;
  // The limit of 297 characters applies to the password itself.
  const size_t length = strnlen(plain.data(), plain.size());
  const bool fits = length < kTextLimit;
  if (fits) PlaceText(field, capacity, plain.data(), length);
  sodium_memzero(plain.data(), plain.size());
  return fits ? Stored::kTaken : Stored::kMissing;
}

using SetFunction = int (*)(platform::RegKey*, const char*, uint32_t, const void*, uint32_t);

void SaveNumber(platform::RegKey* key, SetFunction set, const char* name, int32_t field) {
  const uint32_t v = static_cast<uint32_t>(field);
  const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  set(key, name, platform::kRegDword, bytes, sizeof bytes);
}

void SaveText(platform::RegKey* key, SetFunction set, const char* name, const char* field, size_t capacity) {
  // A host may have filled the whole field; the value still ends in a NUL.
  char text[CM_settings::kTextSize + 1];
  const size_t n = strnlen(field, capacity);
  memcpy(text, field, n);
  text[n] = '\0';
  set(key, name, platform::kRegSz, text, static_cast<uint32_t>(n + 1));
}

// Sets `problem` when a changed, non-empty password could not be protected
// (and so was not stored).
void SavePassword(platform::RegKey* key, bool changed, const char* field, size_t capacity,
                  platform::StoreStatus* problem) {
  std::string sealed;
  platform::StoreStatus why;
  const size_t length = strnlen(field, capacity);
  if (platform::SealForUser(field, length, &sealed, &why) == 0) {
    // A password left as loaded keeps whatever the store holds: a key that
    // cannot be used now (opened up by mistake, say) must not cost the
    // stored one.
    if (!changed) return;
    // Without a protected form the value is not written at all: the password
    // is never stored in clear. A value stored earlier goes too, so that an
    // old password kept in clear neither stays in the file nor comes back at
    // the next load in place of the one being saved.
    platform::RegDeleteValue(key, "Socks5Password");
    if (length != 0) *problem = why;  // an empty one loses nothing
    return;
  }
  (changed ? platform::RegSetValue : platform::RegSetDefaultValue)(
      key, "Socks5Password", platform::kRegBinary, sealed.data(), static_cast<uint32_t>(sealed.size()));
}

}  // namespace

CM_settings::CM_settings() {
  // Start from all zero bytes, padding included: copies and comparisons of
  // whole objects then never see stale stack bytes.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  Threads = 10;
  Timeout = 3;
  CompleteBeep = 1;
  LogsOff = 0;
  RasAutoPause = 0;
  CopyText(PrimaryDNS, kDefaultPrimaryDNS);
  CopyText(SecondaryDNS, kDefaultSecondaryDNS);
  DirectDelivery = 0;
  DontUseCache = 0;
  SetDns = 0;
  CopyText(YourEmail, kDefaultYourEmail);
  CopyText(YourDomain, "");
  DetectDomain = 0;
  OnlyOneSmtp = 0;
  UseVrfy = 0;
  MultipleCheck = 1;
  MultipleEmails = 10;
  DoRset = 1;
  UseSocks5 = 0;
  CopyText(Socks5Addr, "");
  Socks5Port = 1080;
  Socks5Auth = 0;
  CopyText(Socks5Login, "");
  CopyText(Socks5Password, "");
  UseSocks5ExternalIP = 0;
  CopyText(Socks5ExternalIP, "");
  UseMapping = 0;
  CopyText(CmdDivider, "");
}

CM_settings::~CM_settings() {}

CM_settings& CM_settings::operator=(const CM_settings& other) {
  if (this != &other) memcpy(static_cast<void*>(this), &other, sizeof(CM_settings));
  return *this;
}

void CM_settings::CopyFrom(const CM_settings* other) {
  if (other == nullptr || other == this) return;
  char divider[kDividerSize];
  memcpy(divider, CmdDivider, sizeof divider);
  *this = *other;
  memcpy(CmdDivider, divider, sizeof divider);
}

void CM_settings::LoadConfig() {
  try {
    // One open reads the store file once and keeps a snapshot of the key's
    // values; each setting is then read from it on its own, so a missing or
    // oversized value leaves only its own field as it was. Without the key
    // every field keeps its value. The key is not created by loading.
    platform::ScopedRegKey key;
    Stored stored[kFieldCount] = {};
    if (platform::RegOpenKey(nullptr, kLibraryKeyPath, platform::kKeyAllAccess, key.receive()) == platform::kRegOk) {
      for (size_t i = 0; i < kFieldCount; ++i) {
        const Field& f = kFields[i];
        switch (f.kind) {
          case Kind::kNumber:
            stored[i] = LoadNumber(key.get(), f.name, At<int32_t>(this, f));
            break;
          case Kind::kText:
            stored[i] = LoadText(key.get(), f.name, At<char>(this, f), kTextSize, kTextLimit);
            break;
          case Kind::kPassword:
            stored[i] = LoadPassword(key.get(), At<char>(this, f), kTextSize);
            break;
          case Kind::kDivider:
            stored[i] = LoadText(key.get(), f.name, At<char>(this, f), kDividerSize, kDividerLimit);
            break;
        }
      }
    }
    Baseline& baseline = LoadedBaseline();
    std::lock_guard<std::mutex> lock(baseline.mu);
    baseline.valid = true;
    baseline.store = platform::StoreFilePath();
    baseline.values = *this;
    memcpy(baseline.stored, stored, sizeof stored);
  } catch (const std::bad_alloc&) {
    // Short of memory: the settings not yet read keep their values.
  }
}

void CM_settings::SaveConfig() {
  // The outcome goes to platform::LastStoreWrite (GetLastSaveOutcome for
  // hosts); the call itself reports nothing.
  platform::SetLastStoreWrite(platform::StoreStatus{});
  try {
    Baseline& baseline = LoadedBaseline();
    Baseline base;
    {
      std::lock_guard<std::mutex> lock(baseline.mu);
      base.valid = baseline.valid && baseline.store == platform::StoreFilePath();
      base.values = baseline.values;
      memcpy(base.stored, baseline.stored, sizeof base.stored);
    }
    // One handle for the whole save: its values are written in one replace
    // of the store, so a save cut short leaves the old settings or the new.
    platform::ScopedRegKey key;
    if (platform::RegCreateKey(nullptr, kLibraryKeyPath, platform::kKeyAllAccess, key.receive()) != platform::kRegOk) {
      return;
    }
    platform::StoreStatus password_problem;
    for (size_t i = 0; i < kFieldCount; ++i) {
      const Field& f = kFields[i];
      if (f.kind == Kind::kDivider) continue;  // read, never written
      // A setting left as loaded is written only where the store lacks it:
      // a value another writer stored meanwhile stands. A password found in
      // clear is always written again, protected.
      const bool unchanged =
          base.valid && SameValue(base.values, *this, f) && base.stored[i] != Stored::kRewrite;
      SetFunction set = unchanged ? platform::RegSetDefaultValue : platform::RegSetValue;
      switch (f.kind) {
        case Kind::kNumber:
          SaveNumber(key.get(), set, f.name, *At<int32_t>(this, f));
          break;
        case Kind::kText:
          SaveText(key.get(), set, f.name, At<char>(this, f), kTextSize);
          break;
        case Kind::kPassword:
          SavePassword(key.get(), !unchanged, At<char>(this, f), kTextSize, &password_problem);
          break;
        case Kind::kDivider:
          break;
      }
    }
    if (key.Close() != platform::kRegOk) return;  // the store's reason stands
    // What is stored now is the new baseline of the next save.
    {
      std::lock_guard<std::mutex> lock(baseline.mu);
      char divider[kDividerSize];
      memcpy(divider, baseline.values.CmdDivider, sizeof divider);
      baseline.values = *this;
      memcpy(baseline.values.CmdDivider, divider, sizeof divider);
      for (Stored& stored : baseline.stored) stored = Stored::kTaken;
      baseline.valid = true;
      baseline.store = platform::StoreFilePath();
    }
    // The other settings were stored; the password was not.
    if (!password_problem.ok()) platform::SetLastStoreWrite(password_problem);
  } catch (const std::bad_alloc&) {
    platform::SetLastStoreWrite(platform::StoreStatus::System(ENOMEM, platform::StoreFilePath()));
  }
}

int CM_settings::LoadParamFromRegistry(const char* name, char* buffer, uint32_t* length) {
  (void)name;  // the value read is always LangName
  try {
    platform::ScopedRegKey key;
    char area[kParamArea];
    uint32_t size = sizeof area;
    if (platform::RegCreateKey(nullptr, kLibraryKeyPath, platform::kKeyAllAccess, key.receive()) != platform::kRegOk ||
        platform::RegQueryValue(key.get(), kLanguageValueName, nullptr, area, &size) != platform::kRegOk ||
        buffer == nullptr) {
      if (length != nullptr) *length = 0;
      return 0;
    }
    if (length != nullptr) *length = size;
    // The caller's buffer holds 100 characters: a value that fills the area
    // without a NUL is cut by one so that the NUL still fits.
    PlaceText(buffer, kParamArea, area, strnlen(area, size));
    return 1;
  } catch (const std::bad_alloc&) {
    if (length != nullptr) *length = 0;
    return 0;
  }
}

int CM_settings::SaveParamToRegistry(const char* name, const char* text) {
  try {
    platform::ScopedRegKey key;
    if (platform::RegCreateKey(nullptr, kLibraryKeyPath, platform::kKeyAllAccess, key.receive()) != platform::kRegOk) {
      return 0;
    }
    if (text == nullptr) text = "";
    platform::RegSetValue(key.get(), name, platform::kRegSz, text, static_cast<uint32_t>(strlen(text) + 1));
    // The key is written when it closes: a write that failed is a failed
    // save, reported as one (the reason in GetLastSaveOutcome).
    return key.Close() == platform::kRegOk ? 1 : 0;
  } catch (const std::bad_alloc&) {
    platform::SetLastStoreWrite(platform::StoreStatus::System(ENOMEM, platform::StoreFilePath()));
    return 0;
  }
}

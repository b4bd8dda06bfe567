#include "platform/module.h"

#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

namespace platform {

namespace {

// Any symbol of this module serves for dladdr; this one is ours alone.
const char kModuleAnchor = 0;

std::mutex override_mu;
std::string folder_override;
bool has_override = false;

int CopyOut(const char* text, size_t length, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const size_t n = length < static_cast<size_t>(size - 1) ? length : static_cast<size_t>(size - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

bool MainProgramPath(std::string* path) {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return false;
  path->assign(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

// Both handles are fixed for the life of the module; they are looked up
// once, because every text request compares them.
void* OwnModuleHandle() {
  static void* const handle = [] {
    Dl_info info;
    return dladdr(&kModuleAnchor, &info) != 0 ? info.dli_fbase : nullptr;
  }();
  return handle;
}

void* MainProgramHandle() {
  static void* const handle = [] {
    // The entry point lies in the main program's text.
    const unsigned long entry = getauxval(AT_ENTRY);
    Dl_info info;
    if (entry == 0 || dladdr(reinterpret_cast<void*>(entry), &info) == 0) return static_cast<void*>(nullptr);
    return info.dli_fbase;
  }();
  return handle;
}

void* ResolveModule(void* module) { return module != nullptr ? module : MainProgramHandle(); }

int ModuleFileName(void* module, char* buffer, int size) {
  module = ResolveModule(module);
  std::string path;
  if (module != nullptr && module == MainProgramHandle()) {
    // dladdr names the main program by how it was started, not by its path.
    if (!MainProgramPath(&path)) path.clear();
  } else if (module != nullptr) {
    Dl_info info;
    if (dladdr(module, &info) != 0 && info.dli_fbase == module && info.dli_fname != nullptr) {
      path = info.dli_fname;
    }
  }
  return CopyOut(path.data(), path.size(), buffer, size);
}

int OwnModuleFolder(char* buffer, int size) {
  {
    std::lock_guard<std::mutex> lock(override_mu);
    if (has_override) return CopyOut(folder_override.data(), folder_override.size(), buffer, size);
  }
  char path[4096];
  const int n = ModuleFileName(OwnModuleHandle(), path, sizeof path);
  const char* slash = n > 0 ? strrchr(path, '/') : nullptr;
  if (slash == nullptr) return CopyOut("", 0, buffer, size);
  return CopyOut(path, static_cast<size_t>(slash - path + 1), buffer, size);
}

ScopedModuleFolderOverride::ScopedModuleFolderOverride(const char* folder) {
  std::lock_guard<std::mutex> lock(override_mu);
  folder_override = folder != nullptr ? folder : "";
  if (!folder_override.empty() && folder_override.back() != '/') folder_override.push_back('/');
  has_override = true;
}

ScopedModuleFolderOverride::~ScopedModuleFolderOverride() {
  std::lock_guard<std::mutex> lock(override_mu);
  folder_override.clear();
  has_override = false;
}

}  // namespace platform

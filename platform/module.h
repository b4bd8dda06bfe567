// The library's own module: its handle, its file and its folder.
//
// A module handle is the base address at which a shared object (or the main
// program) is loaded. A null handle stands for the main program, as it does
// for the classic resource loader. Language files lie beside the module
// file of the library (liborblib.so, or the program it is linked into).
#pragma once

#include <cstddef>

namespace platform {

// Handle of the module that holds this code.
void* OwnModuleHandle();
// Handle of the main program.
void* MainProgramHandle();
// `module`, or the main program's handle when `module` is null.
void* ResolveModule(void* module);

// Full path of the module file of `module` (null: the main program) into
// `buffer`, cut to size-1 characters and NUL-terminated. Returns its length,
// or 0 (empty text) when unknown.
int ModuleFileName(void* module, char* buffer, int size);
// Folder of the library's own module file, with its trailing '/', into
// `buffer` as above; an empty text when the path has no '/'.
int OwnModuleFolder(char* buffer, int size);

// Test hook: while alive, OwnModuleFolder reports `folder` (a trailing '/'
// is added when missing), so tests can lay language files where they like.
class ScopedModuleFolderOverride {
 public:
  explicit ScopedModuleFolderOverride(const char* folder);
  ~ScopedModuleFolderOverride();
  ScopedModuleFolderOverride(const ScopedModuleFolderOverride&) = delete;
  ScopedModuleFolderOverride& operator=(const ScopedModuleFolderOverride&) = delete;
};

}  // namespace platform

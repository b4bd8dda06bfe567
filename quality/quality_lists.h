// The lists the address quality flags come from, as one snapshot: the
// disposable domains, the free mail providers, the role local parts and the
// well-known mail domains that typo suggestions point to.
//
// The library carries a copy of each (quality/data, compiled in at build
// time). A host may replace any of them for its process with a newer file of
// the same form (NAME.txt in a folder, see name_list.h); a replacement is
// made whole before it is swapped in, so a lookup running meanwhile sees
// either the old lists or the new ones, never a mix.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quality/name_list.h"
#include "quality/typo_index.h"

namespace quality {

enum ListId : int { kDisposableList = 0, kFreeList = 1, kRoleList = 2, kWellKnownList = 3 };
constexpr int kListCount = 4;

// "disposable", "free", "role", "wellknown": the list's name, and the name of
// its file without ".txt". Null outside 0..kListCount-1.
const char* ListName(int id);
NameKind ListNameKind(int id);
// The id of list `name` (exact, lower case), or -1.
int FindList(std::string_view name);

class ListSet {
 public:
  const NameList& list(int id) const { return *lists_[id]; }
  // The file a list was read from, empty for a built-in one.
  const std::string& source(int id) const { return sources_[id]; }
  const TypoIndex& typos() const { return *typos_; }

 private:
  friend class ListSetBuilder;
  ListSet() = default;

  std::shared_ptr<const NameList> lists_[kListCount];
  std::string sources_[kListCount];
  std::unique_ptr<TypoIndex> typos_;
};

// The lists in use. The first call reads the built-in ones (a few
// milliseconds); a host that never asks for quality flags never pays that.
std::shared_ptr<const ListSet> CurrentLists();

// Reads and checks the list file at `path` as list `id`. Only a regular file
// is opened (never a FIFO or a device, which could block).
std::unique_ptr<NameList> ReadListFile(int id, const std::string& path, ListError* error);
// The bytes of the regular file at `path`, at most kMaxListBytes; false with
// `error` (kCannotRead with errno in `line`, or kTooLarge) otherwise.
bool ReadWholeFile(const std::string& path, std::string* text, ListError* error);

// Replaces, for this process, every list that has a file NAME.txt in
// `folder`; the others stay as they are. All files are read and checked
// first: when one fails nothing changes, `*failed_id` names it and -1 is
// returned. Otherwise returns the number of lists replaced (0 when the folder
// is missing or holds none).
int LoadListFolder(const std::string& folder, ListError* error, int* failed_id);

// Goes back to the built-in lists.
void UseBuiltinLists();

}  // namespace quality

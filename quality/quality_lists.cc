#include "quality/quality_lists.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "quality/builtin_lists.h"

namespace quality {

class ListSetBuilder {
 public:
  static std::shared_ptr<const ListSet> Make(std::shared_ptr<const NameList> lists[kListCount],
                                             const std::string sources[kListCount]) {
    std::shared_ptr<ListSet> set(new ListSet());
    for (int id = 0; id < kListCount; ++id) {
      set->lists_[id] = lists[id];
      set->sources_[id] = sources[id];
    }
    set->typos_ = std::make_unique<TypoIndex>(set->lists_[kWellKnownList]->entries());
    return set;
  }
  static std::shared_ptr<const NameList> ListOf(const ListSet& set, int id) { return set.lists_[id]; }
};

namespace {

std::mutex g_mutex;
std::shared_ptr<const ListSet> g_current;  // guarded by g_mutex

std::shared_ptr<const ListSet> BuildBuiltin() {
  std::shared_ptr<const NameList> lists[kListCount];
  std::string sources[kListCount];
  for (int id = 0; id < kListCount; ++id) {
    for (size_t i = 0; i < kBuiltinListCount; ++i) {
      if (std::strcmp(kBuiltinLists[i].name, ListName(id)) != 0) continue;
      ListError error;
      lists[id] = NameList::Parse(ListNameKind(id), std::string_view(kBuiltinLists[i].text, kBuiltinLists[i].size),
                                  &error);
    }
    // The build checked every built-in list; a missing one would be a broken
    // build, which must not take the host down: it gets one harmless entry.
    if (!lists[id]) lists[id] = NameList::Parse(ListNameKind(id), "invalid.invalid", nullptr);
  }
  return ListSetBuilder::Make(lists, sources);
}

// Call with g_mutex held.
const std::shared_ptr<const ListSet>& CurrentLocked() {
  if (!g_current) g_current = BuildBuiltin();
  return g_current;
}

}  // namespace

std::shared_ptr<const ListSet> CurrentLists() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CurrentLocked();
}

int LoadListFolder(const std::string& folder, ListError* error, int* failed_id) {
  std::shared_ptr<const NameList> found[kListCount];
  std::string paths[kListCount];
  int count = 0;
  for (int id = 0; id < kListCount; ++id) {
    std::string path = folder + "/" + ListName(id) + ".txt";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    std::unique_ptr<NameList> list = ReadListFile(id, path, error);
    if (!list) {
      if (failed_id != nullptr) *failed_id = id;
      return -1;
    }
    found[id] = std::move(list);
    paths[id] = path;
    ++count;
  }
  if (count == 0) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  const ListSet& now = *CurrentLocked();
  std::shared_ptr<const NameList> lists[kListCount];
  std::string sources[kListCount];
  for (int id = 0; id < kListCount; ++id) {
    lists[id] = found[id] ? found[id] : ListSetBuilder::ListOf(now, id);
    sources[id] = found[id] ? paths[id] : now.source(id);
  }
  g_current = ListSetBuilder::Make(lists, sources);
  return count;
}

void UseBuiltinLists() {
  std::shared_ptr<const ListSet> builtin = BuildBuiltin();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_current = std::move(builtin);
}

}  // namespace quality

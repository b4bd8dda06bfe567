/*
 * Finds, loads, shows and replaces the quality list files a user has installed. The lists in use
 * are state of the library: LoadInstalledLists fills it from ListsFolder(), and both commands call
 * that first, so what they print or compare against includes the installed files. An update runs
 * in two passes: it checks each candidate file and collects the good ones, and only if none was
 * refused does it create the folder and copy them in one by one. A file's name comes from the
 * library's name for the list at that index, which ties source, target and check together.
 */
#include "cli/lists_cmd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/run.h"
#include "cli/texts.h"
#include "orblib/extensions.h"

namespace ambrelle {
namespace {

// A relative or missing HOME is passed over for the home folder in the user database; the result
// is "" when that has none either.
std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd* pw = getpwuid(getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

// Creates `path` and the folders above it (0700 for new ones).
bool MakeFolders(const std::string& path) {
  // Each round cuts the path at the next slash, and the last one, with npos, takes it whole:
  // "/a/b" gives mkdir of "/a", then "/a/b".
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the end result has to be
  // tested as a folder.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why a list file was refused, in the interface language.
std::string Refusal(const OrbQualityListError& e) {
  const std::string line = std::to_string(e.line);
  switch (e.code) {
    case ORB_LIST_NOT_TEXT: return Text(kTxtListNotText);
    case ORB_LIST_NOT_ASCII: return Format(kTxtListNotAscii, {line, e.entry});
    case ORB_LIST_BAD_ENTRY: return Format(kTxtListBadEntry, {line, e.entry});
    case ORB_LIST_BAD_DATE: return Format(kTxtListBadDate, {line});
    case ORB_LIST_EMPTY: return Text(kTxtListEmpty);
    case ORB_LIST_TOO_LARGE: return Text(kTxtListTooLarge);
    default: return Format(kTxtListCannotRead, {std::strerror(e.sys_errno)});
  }
}

// `index` has to be one the library knows, because the result of the lookup is not tested here.
std::string FileName(int index) {
  OrbQualityListInfo info;
  GetQualityListInfo(index, &info);
  return std::string(info.name) + ".txt";
}

std::string Dash(const char* text) { return text[0] != '\0' ? text : "-"; }

// Copies `from` to `path` through a temporary file and a rename, so that a
// run starting meanwhile reads the old file or the new one. The copy itself
// is checked as list `index` before the rename: what was checked is what is
// installed, even if `from` changes meanwhile.
bool InstallFile(int index, const std::string& from, const std::string& path, std::string* error) {
  // O_NONBLOCK keeps the open from waiting for a writer when `from` is a FIFO.
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    *error = Format(kTxtErrCannotOpen, {from, std::strerror(errno)});
    return false;
  }
  // The temporary file sits beside the target, since rename cannot cross file systems.
  const std::string temp = path + ".new";
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    *error = Format(kTxtErrCannotWrite, {temp, std::strerror(errno)});
    close(in);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Format(kTxtErrCannotRead, {from, std::strerror(errno)});
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, std::string(buffer.data(), static_cast<size_t>(n)))) {
      *error = Format(kTxtErrCannotWrite, {temp, std::strerror(errno)});
      ok = false;
      break;
    }
  }
  close(in);
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // a half-written copy.
  if (ok && fsync(out) != 0) {
    *error = Format(kTxtErrCannotWrite, {temp, std::strerror(errno)});
    ok = false;
  }
  close(out);
  OrbQualityListError check;
  // The message names `from`, the file the user knows; the copy is about to be removed.
  if (ok && !CheckQualityListFile(index, temp.c_str(), nullptr, &check)) {
    *error = Format(kTxtListRefused, {from, Refusal(check)});
    ok = false;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    *error = Format(kTxtErrCannotWrite, {path, std::strerror(errno)});
    ok = false;
  }
  // After any failure past the open, only the temporary file goes; a list already at `path` is
  // left as it was.
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace

// ORBLIB_CONFIG_DIR wins with any non-empty value, while XDG_DATA_HOME counts only as an absolute
// path. With neither, a home of "/home/u" gives "/home/u/.local/share/ambrelle/lists".
std::string ListsFolder() {
  const char* own = getenv("ORBLIB_CONFIG_DIR");
  if (own != nullptr && own[0] != '\0') return std::string(own) + "/lists";
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/ambrelle/lists";
  const std::string home = HomeFolder();
  return home.empty() ? "" : home + "/.local/share/ambrelle/lists";
}

void LoadInstalledLists(bool quiet) {
  const std::string folder = ListsFolder();
  if (folder.empty()) return;
  OrbQualityListError error;
  // A negative result means failure, and error.list then tells which file to name in the warning.
  if (LoadQualityLists(folder.c_str(), &error) < 0 && !quiet)
    std::fprintf(stderr, "ambrelle: %s\n",
                 Format(kTxtListsInstalledUnusable,
                        {folder + "/" + FileName(error.list), Refusal(error)}).c_str());
}

int ListsShow() {
  LoadInstalledLists(false);
  for (int i = 0; i < GetQualityListCount(); ++i) {
    OrbQualityListInfo info;
    if (!GetQualityListInfo(i, &info)) continue;
    // An empty source marks a list that was not loaded from a file.
    std::string source = info.source[0] != '\0' ? info.source : Text(kTxtListBuiltIn);
    std::printf("%s\n", Format(kTxtListLine, {info.name, Dash(info.version), Dash(info.date),
                                              std::to_string(info.entries), std::to_string(info.bytes), source})
                            .c_str());
  }
  return kExitOk;
}

int ListsUpdate(const std::string& dir, bool force) {
  LoadInstalledLists(true);
  struct Found {
    int index;
    std::string path;
    OrbQualityListInfo info;
  };
  std::vector<Found> found;
  bool refused = false;
  for (int i = 0; i < GetQualityListCount(); ++i) {
    Found f{i, dir + "/" + FileName(i), {}};
    struct stat st;
    // A list absent from `dir` is simply not updated. Other stat errors go on to the check instead
    // of being skipped.
    if (stat(f.path.c_str(), &st) != 0 && errno == ENOENT) continue;
    OrbQualityListError error;
    if (!CheckQualityListFile(i, f.path.c_str(), &f.info, &error)) {
      std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtListRefused, {f.path, Refusal(error)}).c_str());
      refused = true;
      continue;
    }
    // This is the list in use after the load above, so an installed file sets the date to beat,
    // not just the built-in one.
    OrbQualityListInfo now;
    GetQualityListInfo(i, &now);
    // Dates in YYYY-MM-DD compare as text.
    if (!force && f.info.date[0] != '\0' && now.date[0] != '\0' && std::strcmp(f.info.date, now.date) < 0) {
      std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtListOlder, {f.path, f.info.date, now.date}).c_str());
      refused = true;
      // Going on after a refusal lets one run report each bad file; `refused` stops the installing
      // later.
      continue;
    }
    found.push_back(f);
  }
  if (refused) {
    std::fprintf(stderr, "ambrelle: %s\n", Text(kTxtListsNothingInstalled).c_str());
    return kExitFailure;
  }
  if (found.empty()) {
    std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtListsNoFiles, {dir}).c_str());
    return kExitFailure;
  }
  const std::string folder = ListsFolder();
  if (folder.empty() || !MakeFolders(folder)) {
    std::fprintf(stderr, "ambrelle: %s\n",
                 Format(kTxtErrCannotWrite, {folder.empty() ? "~" : folder, std::strerror(errno)}).c_str());
    return kExitFailure;
  }
  for (const Found& f : found) {
    std::string error;
    const std::string target = folder + "/" + FileName(f.index);
    if (!InstallFile(f.index, f.path, target, &error)) {
      std::fprintf(stderr, "ambrelle: %s\n", error.c_str());
      return kExitFailure;
    }
    std::printf("%s\n", Format(kTxtListInstalled, {f.info.name, Dash(f.info.version), Dash(f.info.date),
                                                   std::to_string(f.info.entries), target})
                            .c_str());
  }
  return kExitOk;
}

}  // namespace ambrelle

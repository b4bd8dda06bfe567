/*
 * Works out the service's folders from the environment and creates them. A lookup that finds no
 * usable variable and no home folder returns an empty string, which MakeDirectories turns into an
 * error, so its result can be passed straight on.
 */
#include "service/service_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ambrelle::service {
namespace {

std::string Home() {
  const char* home = getenv("HOME");
  // A relative or missing HOME falls back to the user's passwd entry.
  if (home != nullptr && home[0] == '/') return home;
  struct passwd* pw = getpwuid(getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

std::string Trimmed(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::string DataDirectory() {
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return Trimmed(xdg) + "/ambrelle";
  std::string home = Home();
  return home.empty() ? "" : home + "/.local/share/ambrelle";
}

std::string SettingsDirectory() {
  const char* own = getenv("ORBLIB_CONFIG_DIR");
  // Taken as given: it may be relative and gets no /ambrelle suffix, unlike the XDG folder.
  if (own != nullptr && own[0] != '\0') return Trimmed(own);
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return Trimmed(xdg) + "/ambrelle";
  std::string home = Home();
  return home.empty() ? "" : home + "/.config/ambrelle";
}

bool MakeDirectories(const std::string& dir, std::string* error) {
  if (dir.empty()) {
    *error = "no home folder to keep the service's files in";
    return false;
  }
  // Starts at 1 to skip the leading slash: /a/b makes /a, then /a/b.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace ambrelle::service

// Where the service keeps its files, from the environment only (never from
// a request): the job database in the user's data folder and the access
// token beside the library's settings.
#pragma once

#include <string>

namespace ambrelle::service {

// $XDG_DATA_HOME/ambrelle, else ~/.local/share/ambrelle. Empty when neither
// can be told.
std::string DataDirectory();
// The folder of the settings store: $ORBLIB_CONFIG_DIR, else
// $XDG_CONFIG_HOME/ambrelle, else ~/.config/ambrelle.
std::string SettingsDirectory();
// Makes `dir` and the folders above it that are missing (mode 0700).
bool MakeDirectories(const std::string& dir, std::string* error);

}  // namespace ambrelle::service

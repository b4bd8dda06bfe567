// `ambrelle lists`: the address quality lists in use, and the installing of
// newer list files for later runs without a rebuild.
//
// Installed files live in the user's data folder, lists/ under
// $XDG_DATA_HOME/ambrelle (~/.local/share/ambrelle), or under
// $ORBLIB_CONFIG_DIR when that is set (portable installs and tests keep
// everything in one folder). Every run that shows flags loads them first.
#pragma once

#include <string>

namespace ambrelle {

// The folder of installed list files ("" when no home folder is known).
std::string ListsFolder();

// Puts the installed lists in place of the built-in ones for this process.
// A folder whose files cannot be used is passed over with a warning on
// standard error (unless `quiet`): the built-in lists stay. Call it before
// the first flags are asked for; later calls reload.
void LoadInstalledLists(bool quiet);

// Prints each list: name, version, date, entries, bytes and where it comes
// from (built in, or the installed file).
int ListsShow();

// Checks every list file in `dir` (disposable.txt, free.txt, role.txt,
// wellknown.txt) and, when all are valid and none is older than the list in
// use (unless `force`), copies them into ListsFolder(). Installs nothing
// when one fails.
int ListsUpdate(const std::string& dir, bool force);

}  // namespace ambrelle

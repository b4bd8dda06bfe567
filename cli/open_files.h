// Open files and the number of checks at once: every running check holds
// sockets (its DNS query, its SMTP connection, a proxy's), so the limit of
// open files bounds how many can run before sockets fail to open.
#pragma once

#include <cstddef>

namespace ambrelle {

// Descriptors one running check may hold at once, and those the host keeps
// for itself (standard streams, output, the settings store, the language
// files, the library's own) besides one per input file.
constexpr int kFilesPerCheck = 2;
constexpr int kFilesReserved = 32;

// Raises the soft limit of open files to the hard limit (done once at start,
// so that a low default soft limit does not cost checks). Returns the soft
// limit in force afterwards, or -1 when there is none.
long RaiseOpenFileLimit();

// How many of `wanted` checks fit at once under `limit` open files with
// `inputs` input files open; at least 1. A limit of -1 fits them all.
int ChecksThatFit(int wanted, long limit, size_t inputs);

}  // namespace ambrelle

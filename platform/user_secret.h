// Per-user protection of small secrets (the proxy password) at rest.
//
// A secret is sealed with libsodium's secretbox (XSalsa20-Poly1305) under a
// 32-byte key kept in the file "secret.key" beside the registry store (mode
// 0600, made on first use, made once even when processes race). Anyone who
// can read the user's files can also read the key: this guards against the
// password being shown, copied or backed up in clear with the settings, as
// the per-user protection of the first platform did, not against the user.
//
// The sealed form: "OPW1", a 24-byte nonce, then the box (16-byte tag and
// the ciphertext). It is stored as a binary value, so that a plain text
// stored earlier is told apart by its type.
#pragma once

#include <cstddef>
#include <string>

#include "platform/store_status.h"

namespace platform {

constexpr size_t kSealOverhead = 4 + 24 + 16;

// Seals `size` bytes of `plain` into `sealed`. Returns 1, or 0 when no key
// can be read or made (nothing is produced then; `why`, when not null, says
// what stood in the way). A key file or store folder that another user owns
// or that others may write (or read, for the key) is never used.
int SealForUser(const void* plain, size_t size, std::string* sealed, StoreStatus* why = nullptr);
// Opens a sealed form. Returns 1 and the secret in `plain`; 0 when the form
// is not one of ours, the key is missing or another, or it was altered.
int OpenForUser(const void* sealed, size_t size, std::string* plain);

// Path of the key file; empty when the store has no folder.
std::string UserKeyFilePath();

}  // namespace platform

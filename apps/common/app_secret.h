// New random secrets for the two programs' set-up: a password and an AES
// key text, each in a file of its own readable by the owner only.
#pragma once

#include <string>

namespace qxapp {

inline constexpr size_t kNewPasswordChars = 24;
// The AES key is a text of at most 16 characters, zero-filled to 16 bytes.
inline constexpr size_t kNewAesKeyChars = 16;

// n characters drawn uniformly from A-Z, a-z and 0-9 by the crypto
// library's random generator; empty when it fails.
std::string RandomText(size_t n);

// Writes a new password to DIR/password and a new AES key to DIR/aeskey
// (mode 600, never over an existing file: neither is written when either
// exists). A missing DIR is made (mode 700; *madeFolder set), its parent
// not: a missing parent is an error that names it. The paths written in
// *passwordPath and *keyPath; false with *err (and nothing left behind).
bool NewSecretFiles(const std::string &dir, std::string *passwordPath, std::string *keyPath,
                    bool *madeFolder, std::string *err);

}  // namespace qxapp

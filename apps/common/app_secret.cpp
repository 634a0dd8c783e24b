#include "app_secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <filesystem>

#include "app_os.h"
#include "app_support.h"

namespace qxapp {

std::string RandomText(size_t n) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kSize = sizeof kAlphabet - 1;  // 62
    // Bytes of 248 and more are dropped, so every character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kSize;
    std::string out;
    unsigned char buf[64];
    while (out.size() < n) {
        if (RAND_bytes(buf, sizeof buf) != 1) {
            Wipe(out);
            return "";
        }
        for (unsigned char b : buf) {
            if (b < kLimit && out.size() < n) out += kAlphabet[b % kSize];
        }
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return out;
}

bool NewSecretFiles(const std::string &dir, std::string *passwordPath, std::string *keyPath,
                    bool *madeFolder, std::string *err) {
    const std::filesystem::path base(dir);
    *passwordPath = (base / "password").string();
    *keyPath = (base / "aeskey").string();
    *madeFolder = false;
    bool regular = false;
    uint64_t size = 0;
    std::string e;
    if (!os::FileSize(dir, &regular, &size, &e)) {
        // Only the folder itself is made: a missing parent more likely
        // means a mistyped path than a tree to create.
        bool noParent = false;
        if (!os::MakePrivateFolder(dir, &e, &noParent)) {
            if (noParent) {
                std::filesystem::path folder = base.has_filename() ? base : base.parent_path();
                std::string parent = folder.parent_path().string();
                if (parent.empty()) parent = ".";
                *err = "cannot make the folder " + dir + ": its parent folder " + parent +
                       " does not exist (make it first)";
            } else {
                *err = "cannot make the folder " + dir + ": " + e;
            }
            return false;
        }
        *madeFolder = true;
    } else if (regular) {
        *err = dir + " is a file, not a folder";
        return false;
    }
    for (const std::string *p : {passwordPath, keyPath}) {
        if (os::FileSize(*p, &regular, &size, &e)) {
            *err = *p +
                   " exists already: it is never overwritten (remove it first, and give "
                   "the agents the new secrets too)";
            return false;
        }
    }
    std::string password = RandomText(kNewPasswordChars);
    std::string key = RandomText(kNewAesKeyChars);
    bool ok = !password.empty() && !key.empty();
    if (!ok) *err = "the random generator failed";
    bool exists = false;
    if (ok &&
        !os::WriteNewPrivateFile(*passwordPath, password.data(), password.size(), err, &exists)) {
        ok = false;
    } else if (ok && !os::WriteNewPrivateFile(*keyPath, key.data(), key.size(), err, &exists)) {
        std::error_code ec;
        std::filesystem::remove(*passwordPath, ec);
        ok = false;
    }
    Wipe(password);
    Wipe(key);
    if (!ok && *madeFolder) {
        std::error_code ec;
        std::filesystem::remove(base, ec);  // empty again: nothing was written
        *madeFolder = false;
    }
    return ok;
}

}  // namespace qxapp

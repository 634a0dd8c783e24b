#include "app_support.h"

#include "app_os.h"
#include "version_text.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qxapp {

bool CheckPrivateFile(const std::string &path, std::string *err) {
    return os::CheckPrivateFile(path, err);
}

bool ReadSecretFile(const std::string &path, std::string *out, std::string *err) {
    if (!CheckPrivateFile(path, err)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *err = path + ": " + os::ErrnoText(errno);
        return false;
    }
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    if (s.empty()) {
        *err = path + " is empty";
        return false;
    }
    if (s.find('\0') != std::string::npos) {
        Wipe(s);
        *err = path + " holds a NUL byte";
        return false;
    }
    *out = std::move(s);
    return true;
}

bool SecretFromEnv(const char *name, std::string *out) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return false;
    *out = v;
    return true;
}

void Wipe(std::string &s) {
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

bool ParsePort(const std::string &text, uint16_t *out) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

bool ParseNumber(const std::string &text, int64_t lo, int64_t hi, int64_t *out,
                 std::string *why) {
    const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    bool digits = text.size() > first;
    for (size_t i = first; i < text.size() && digits; ++i)
        digits = text[i] >= '0' && text[i] <= '9';
    if (!digits) {
        *why = "'" + text + "' is not a number";
        return false;
    }
    // Past 18 digits it is out of any range asked for, and would overflow.
    const bool tooLong = text.size() - first > 18;
    int64_t v = 0;
    for (size_t i = first; i < text.size() && !tooLong; ++i) v = v * 10 + (text[i] - '0');
    if (first == 1) v = -v;
    if (tooLong || v < lo || v > hi) {
        *why = text + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) +
               ")";
        return false;
    }
    *out = v;
    return true;
}

bool ParsePortNamed(const std::string &text, const std::string &which, uint16_t *out,
                    std::string *why) {
    if (text.empty()) {
        *why = "the " + which + " is missing";
        return false;
    }
    int64_t v = 0;
    if (!ParseNumber(text, 1, 65535, &v, why)) {
        *why = which + " " + *why;
        return false;
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

bool SplitHostPort(const std::string &text, std::string *host, uint16_t *port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    *host = text.substr(0, colon);
    return ParsePort(text.substr(colon + 1), port);
}

std::string VersionText(uint32_t v) {
    return qx::VersionText(v).c_str();
}

std::string AddrText(uint32_t addrNet) {
    return os::AddrText(addrNet);
}

bool IsPrintable(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

void KeepCryptoUntilExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace qxapp

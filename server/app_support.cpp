/*
 * Helpers without state of their own, for secret files, ports, IPv4 addresses and text checks.
 * Failures come back as a false result, with a message in *err where a file is involved. A secret
 * file has to pass the permission check before it is opened, and splitting HOST:PORT ends in the
 * port parser.
 */
#include "app_support.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qxapp {

namespace {

std::string ErrnoText(int e) {
    char buf[128];
    // GNU strerror_r returns the text (possibly not in buf).
    const char *t = strerror_r(e, buf, sizeof buf);
    return t != nullptr ? t : "unknown error";
}

}  // namespace

bool CheckPrivateFile(const std::string &path, std::string *err) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *err = path + ": " + ErrnoText(errno);
        return false;
    }
    // One group or other bit is enough to refuse: 0640 & 077 is 040, while 0600 and 0400 give 0
    // and pass.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        *err = path + " holds secrets but is accessible to group or others (mode " + mode +
               "); run: chmod 600 " + path;
        return false;
    }
    return true;
}

bool ReadSecretFile(const std::string &path, std::string *out, std::string *err) {
    if (!CheckPrivateFile(path, err)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *err = path + ": " + ErrnoText(errno);
        return false;
    }
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One line ending is dropped, LF before CR, so "abc\r\n" gives "abc" but "abc\n\n" keeps a
    // newline. Blanks stay part of the secret.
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
    // Set but empty counts as not set, so a caller can go on to its next source.
    if (v == nullptr || *v == '\0') return false;
    *out = v;
    return true;
}

void Wipe(std::string &s) {
    // The volatile pointer keeps the compiler from dropping the zeros as dead stores ahead of
    // clear().
    volatile char *p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

bool ParsePort(const std::string &text, uint16_t *out) {
    // Five digits keep v at 99999 or less, so the sum cannot overflow. Leading zeros pass: "00080"
    // is 80.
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

bool SplitHostPort(const std::string &text, std::string *host, uint16_t *port) {
    // *host is already written when the port turns out bad, and it may be empty (":80"); callers
    // test for that.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    *host = text.substr(0, colon);
    return ParsePort(text.substr(colon + 1), port);
}

bool ResolveIPv4(const std::string &host, uint32_t *addrNet) {
    in_addr a;
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
        *addrNet = a.s_addr;
        return true;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    *addrNet = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return true;
}

std::string AddrText(uint32_t addrNet) {
    char buf[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = addrNet;
    if (::inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return "?";
    return buf;
}

bool IsLoopback(uint32_t addrNet) {
    return (ntohl(addrNet) >> 24) == 127;
}

bool IsPrintable(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

}  // namespace qxapp

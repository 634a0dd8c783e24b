// Base64url text without padding (RFC 4648, section 5), the form of the
// transport's key fingerprints. Header-only, so that the peer-to-peer parts
// (static libraries of their own) write fingerprints the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pl {

inline constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline std::string Base64UrlEncode(const uint8_t *p, size_t n) {
    std::string out;
    out.reserve((n * 4 + 2) / 3);
    uint32_t acc = 0;  // only its low bits matter: the ones not yet written
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        acc = (acc << 8) | p[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kBase64UrlAlphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += kBase64UrlAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

}  // namespace pl

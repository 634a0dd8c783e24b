// Reference AES-128-ECB through libcrypto's EVP interface, independent of the
// library's helpers, for computing expected ciphertexts.
#pragma once

#include <cstdint>
#include <string>

namespace evpref {

// Encrypts (or decrypts) whole 16-byte blocks of data under the 16 bytes at
// key; data.size() must be a multiple of 16.
std::string Ecb(bool encrypt, const void *key, const std::string &data);

inline std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

}  // namespace evpref

// The block cipher under the AES helpers: key schedules and one-block
// AES-128 operations, implemented over libcrypto in aes_block.cpp.
//
// This header declares nothing of libcrypto's and nothing of the public
// header's AES_ecb_* pair, so it can sit in any translation unit. The
// functions are internal (hidden); the exported helpers in aes_helpers.cpp
// are built on them.
#pragma once

#include <cstdint>

namespace qx {

// Room for one libcrypto key schedule (an AES_KEY); aes_block.cpp checks at
// compile time that it fits and is aligned well enough.
struct AesSchedule {
    alignas(16) unsigned char opaque[256];
};

// Build an encryption / decryption schedule from the 16 bytes at key (an
// AES-128 key). False, with the schedule unspecified, when key is null.
bool AesEncryptSchedule(const void *key, AesSchedule *schedule);
bool AesDecryptSchedule(const void *key, AesSchedule *schedule);

// One 16-byte block with a schedule built above (or any AES_KEY).
// input and output may be the same block.
void AesEncryptBlock(const unsigned char *input, unsigned char *output, const void *schedule);
void AesDecryptBlock(const unsigned char *input, unsigned char *output, const void *schedule);

// Wipes a schedule (it is key material) in a way the compiler keeps.
void AesWipe(AesSchedule *schedule);

// The self-test's fixed key: 16 characters, used as the 16 key bytes.
inline constexpr char kAesSelfTestKey[17] = "QXP2P-SelfTest16";
static_assert(sizeof(kAesSelfTestKey) == 17, "self-test key is 16 characters");

}  // namespace qx

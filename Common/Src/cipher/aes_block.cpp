// libcrypto's low-level AES block functions, wrapped for the AES helpers.
//
// libcrypto declares a four-argument AES_ecb_encrypt while the library
// exports a three-argument function of the same name (aes_helpers.cpp).
// This is the only translation unit that includes <openssl/aes.h>, and it
// does not include the public header, so the two declarations never meet.
// OpenSSL 3 marks these functions deprecated; they are what the library is
// built on, so the deprecation is silenced here and only here.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/aes.h>
#include <openssl/crypto.h>

#include <cstddef>

#include "cipher/aes_block.h"

namespace qx {

static_assert(sizeof(AES_KEY) <= sizeof(AesSchedule::opaque), "AesSchedule too small");
static_assert(alignof(AES_KEY) <= alignof(AesSchedule), "AesSchedule under-aligned");

namespace {
AES_KEY *Key(AesSchedule *s) {
    return reinterpret_cast<AES_KEY *>(s->opaque);
}
}  // namespace

bool AesEncryptSchedule(const void *key, AesSchedule *schedule) {
    if (key == nullptr || schedule == nullptr) return false;
    return AES_set_encrypt_key(static_cast<const unsigned char *>(key), 128, Key(schedule)) == 0;
}

bool AesDecryptSchedule(const void *key, AesSchedule *schedule) {
    if (key == nullptr || schedule == nullptr) return false;
    return AES_set_decrypt_key(static_cast<const unsigned char *>(key), 128, Key(schedule)) == 0;
}

void AesEncryptBlock(const unsigned char *input, unsigned char *output, const void *schedule) {
    AES_encrypt(input, output, static_cast<const AES_KEY *>(schedule));
}

void AesDecryptBlock(const unsigned char *input, unsigned char *output, const void *schedule) {
    AES_decrypt(input, output, static_cast<const AES_KEY *>(schedule));
}

void AesWipe(AesSchedule *schedule) {
    OPENSSL_cleanse(schedule->opaque, sizeof schedule->opaque);
}

}  // namespace qx

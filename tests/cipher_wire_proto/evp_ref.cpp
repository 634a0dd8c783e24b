/*
 * Makes one init, update and final pass of an EVP cipher context over the whole string, and throws
 * before that context exists if the length is not a multiple of 16.
 */
#include "evp_ref.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace evpref {

std::string Ecb(bool encrypt, const void *key, const std::string &data) {
    if (data.size() % 16 != 0) throw std::invalid_argument("not whole blocks");
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::string out(data.size() + 16, '\0');
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, static_cast<const unsigned char *>(key),
                      nullptr, encrypt ? 1 : 0);
    // Without padding the output is as long as the input; with it, encryption would append a block
    // and decryption would try to strip one.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                     reinterpret_cast<const unsigned char *>(data.data()),
                     static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

}  // namespace evpref

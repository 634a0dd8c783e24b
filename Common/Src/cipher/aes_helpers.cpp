// AES-128 in ECB mode over whole 16-byte blocks under a 16-byte key, and the
// library's own one-block AES_ecb_encrypt / AES_ecb_decrypt (three
// arguments, direction in the name).
//
// Every call builds its schedule on its own stack and keeps nothing, so the
// helpers are safe to call from any number of threads without a lock. Only
// length / 16 blocks are touched; the trailing length % 16 bytes are neither
// read nor written. Each block goes through a temporary before it is stored,
// so input and output may be the same buffer.
//
// libcrypto exports a four-argument AES_ecb_encrypt under the same name. The
// version script gives ours the library's version node and the library links
// with -Bsymbolic-functions, so calls from inside the library reach ours and
// a host linked against libcrypto keeps reaching libcrypto's.
#include <cstdio>
#include <cstring>

#include "QX_P2PTunnelAgent.h"
#include "cipher/aes_block.h"

namespace {

constexpr uint32_t kBlock = 16;

void EncodeBlocks(const unsigned char *in, unsigned char *out, uint32_t length, const void *key) {
    qx::AesSchedule schedule;
    if (!qx::AesEncryptSchedule(key, &schedule)) return;
    unsigned char tmp[kBlock];
    for (uint32_t i = 0; i < length / kBlock; ++i) {
        AES_ecb_encrypt(in + i * kBlock, tmp, schedule.opaque);
        std::memcpy(out + i * kBlock, tmp, kBlock);
    }
    qx::AesWipe(&schedule);
}

void DecodeBlocks(const unsigned char *in, unsigned char *out, uint32_t length, const void *key) {
    qx::AesSchedule schedule;
    if (!qx::AesDecryptSchedule(key, &schedule)) return;
    unsigned char tmp[kBlock];
    for (uint32_t i = 0; i < length / kBlock; ++i) {
        AES_ecb_decrypt(in + i * kBlock, tmp, schedule.opaque);
        std::memcpy(out + i * kBlock, tmp, kBlock);
    }
    qx::AesWipe(&schedule);
}

// Appends the dump of n bytes: "0x%x " each, a line end after every 16th
// byte and one more after the last.
void Dump(std::FILE *f, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        std::fprintf(f, "0x%x ", static_cast<unsigned>(p[i]));
        if ((i + 1) % 16 == 0) std::fputc('\n', f);
    }
    std::fputc('\n', f);
}

}  // namespace

extern "C" {

QX_API void AES_ecb_encrypt(const unsigned char *input, unsigned char *output,
                            const void *schedule) {
    if (input == nullptr || output == nullptr || schedule == nullptr) return;
    qx::AesEncryptBlock(input, output, schedule);
}

QX_API void AES_ecb_decrypt(const unsigned char *input, unsigned char *output,
                            const void *schedule) {
    if (input == nullptr || output == nullptr || schedule == nullptr) return;
    qx::AesDecryptBlock(input, output, schedule);
}

QX_API void AESEncodeDataIn(void *data, uint32_t length, const void *key) {
    if (data == nullptr) return;
    auto *p = static_cast<unsigned char *>(data);
    EncodeBlocks(p, p, length, key);
}

QX_API void AESEncodeDataInOut(const void *input, void *output, uint32_t length, const void *key) {
    if (input == nullptr || output == nullptr) return;
    EncodeBlocks(static_cast<const unsigned char *>(input), static_cast<unsigned char *>(output),
                 length, key);
}

QX_API void AESDecodeDataIn(void *data, uint32_t length, const void *key) {
    if (data == nullptr) return;
    auto *p = static_cast<unsigned char *>(data);
    DecodeBlocks(p, p, length, key);
}

QX_API void AESDecodeDataInOut(const void *input, void *output, uint32_t length, const void *key) {
    if (input == nullptr || output == nullptr) return;
    DecodeBlocks(static_cast<const unsigned char *>(input), static_cast<unsigned char *>(output),
                 length, key);
}

QX_API void AES_ecb_test(void) {
    static const unsigned char kMessage[20] = {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x61,
                                               0x62, 0x63, 0x00, 0x31, 0x32, 0x33, 0x00,
                                               0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // The message rounded up to whole blocks; the 12 bytes after it are zero.
    unsigned char buf[32];
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, kMessage, sizeof kMessage);

    std::FILE *out = stdout;
    std::fputs("AES_ecb_test\n", out);
    std::fputs("\ndata origin = \n", out);
    Dump(out, buf, sizeof kMessage);

    qx::AesSchedule schedule;
    if (qx::AesEncryptSchedule(qx::kAesSelfTestKey, &schedule)) {
        AES_ecb_encrypt(buf, buf, schedule.opaque);
        AES_ecb_encrypt(buf + 16, buf + 16, schedule.opaque);
    }
    std::fputs("\ndata encrypt = \n", out);
    Dump(out, buf, sizeof buf);

    if (qx::AesDecryptSchedule(qx::kAesSelfTestKey, &schedule)) {
        AES_ecb_decrypt(buf, buf, schedule.opaque);
        AES_ecb_decrypt(buf + 16, buf + 16, schedule.opaque);
    }
    std::fputs("\ndata decrypt = \n", out);
    Dump(out, buf, sizeof kMessage);
    qx::AesWipe(&schedule);
    std::fflush(out);
}

}  // extern "C"

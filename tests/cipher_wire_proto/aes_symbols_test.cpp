// libcrypto's AES_ecb_encrypt (four arguments) and the agent library's
// (three arguments) in one process, each giving the right result.
//
// This translation unit includes <openssl/aes.h> and not the library's
// header. The program links libcrypto before the agent library, so its own
// references to AES_ecb_encrypt are libcrypto's; the library's function is
// looked up by its version node in the loaded library.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <dlfcn.h>
#include <openssl/aes.h>

#include <gtest/gtest.h>

#include <cstring>

void AgentEncodeDataIn(void *data, unsigned length, const void *key);  // aes_symbols_agent.cpp

namespace {

const unsigned char kKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const unsigned char kPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const unsigned char kCipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                   0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

using AgentEcb = void (*)(const unsigned char *, unsigned char *, const void *);

TEST(AesSymbols, LibcryptoAndAgentAesEcbEncryptCoexist) {
    AES_KEY enc, dec;
    ASSERT_EQ(AES_set_encrypt_key(kKey, 128, &enc), 0);
    ASSERT_EQ(AES_set_decrypt_key(kKey, 128, &dec), 0);

    // libcrypto's, direction as the fourth argument.
    unsigned char out[16], back[16];
    AES_ecb_encrypt(kPlain, out, &enc, AES_ENCRYPT);
    EXPECT_EQ(std::memcmp(out, kCipher, 16), 0);
    AES_ecb_encrypt(out, back, &dec, AES_DECRYPT);
    EXPECT_EQ(std::memcmp(back, kPlain, 16), 0);

    // The agent library's, already loaded with the program.
    void *lib = dlopen(QX_AGENT_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto agentEnc =
        reinterpret_cast<AgentEcb>(dlvsym(lib, "AES_ecb_encrypt", "QX_P2PTUNNELAGENT_1.1"));
    auto agentDec =
        reinterpret_cast<AgentEcb>(dlvsym(lib, "AES_ecb_decrypt", "QX_P2PTUNNELAGENT_1.1"));
    ASSERT_NE(agentEnc, nullptr);
    ASSERT_NE(agentDec, nullptr);
    EXPECT_NE(reinterpret_cast<void *>(agentEnc), reinterpret_cast<void *>(&AES_ecb_encrypt));
    // Looked up by name in the library's own scope, it is the library's too.
    EXPECT_EQ(dlsym(lib, "AES_ecb_encrypt"), reinterpret_cast<void *>(agentEnc));

    unsigned char out3[16], back3[16];
    agentEnc(kPlain, out3, &enc);
    EXPECT_EQ(std::memcmp(out3, kCipher, 16), 0);
    agentDec(out3, back3, &dec);
    EXPECT_EQ(std::memcmp(back3, kPlain, 16), 0);

    // The library's helpers reach its own one-block function, although the
    // name resolves to libcrypto's for everyone else in this process.
    unsigned char buf[16];
    std::memcpy(buf, kPlain, 16);
    AgentEncodeDataIn(buf, 16, kKey);
    EXPECT_EQ(std::memcmp(buf, kCipher, 16), 0);

    // And libcrypto's still works after all that.
    AES_ecb_encrypt(kPlain, out, &enc, AES_ENCRYPT);
    EXPECT_EQ(std::memcmp(out, kCipher, 16), 0);
    dlclose(lib);
}

}  // namespace

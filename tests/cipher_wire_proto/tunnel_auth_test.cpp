// The CMD_AUTH message and the credential comparison (internal helpers).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "P2PTunnel_Proto/tunnel_proto.h"
#include "evp_ref.h"

namespace {

using evpref::Bytes;

const char kKey[17] = "abc";  // a short key text, zero-filled as the slot keeps it

TEST(TunnelAuth, MessageCarriesTheFirst16BytesOfUserColonPassword) {
    struct Case {
        const char *user, *password;
        std::string block;
    };
    const Case cases[] = {
        {"admin", "pw", std::string("admin:pw") + std::string(8, '\0')},
        {"abcdefg", "12345678", "abcdefg:12345678"},      // exactly 16: no zero byte
        {"abcdefgh", "12345678XYZ", "abcdefgh:1234567"},  // 17 and more: cut at 16
        {"", "", std::string(":") + std::string(15, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password);
        uint8_t msg[20];
        qx::BuildAuthMessage(c.user, c.password, kKey, msg);
        std::string m(reinterpret_cast<char *>(msg), 20);
        EXPECT_EQ(m.substr(0, 4), Bytes({0x10, 0x00, 0x00, 0x01}));
        EXPECT_EQ(evpref::Ecb(false, kKey, m.substr(4)), c.block);

        uint8_t plain[16];
        std::memcpy(plain, c.block.data(), 16);
        EXPECT_TRUE(qx::AuthCredentialsMatch(plain, c.user, c.password));
    }
}

TEST(TunnelAuth, CompareRefusesAnyDifferenceInTheBlock) {
    uint8_t plain[16];
    qx::AuthPlainBlock("admin", "secret", plain);
    EXPECT_TRUE(qx::AuthCredentialsMatch(plain, "admin", "secret"));
    EXPECT_FALSE(qx::AuthCredentialsMatch(plain, "admin", "secreT"));
    EXPECT_FALSE(qx::AuthCredentialsMatch(plain, "admin", "secret2"));
    EXPECT_FALSE(qx::AuthCredentialsMatch(plain, "admin", "secre"));
    EXPECT_FALSE(qx::AuthCredentialsMatch(plain, "Admin", "secret"));
    // Past the 16th byte nothing is sent, so nothing past it can differ.
    qx::AuthPlainBlock("abcdefgh", "12345678X", plain);
    EXPECT_TRUE(qx::AuthCredentialsMatch(plain, "abcdefgh", "12345678Y"));
    for (int i = 0; i < 16; ++i) {
        uint8_t other[16];
        std::memcpy(other, plain, 16);
        other[i] ^= 0x01;
        EXPECT_FALSE(qx::AuthBlockEquals(plain, other)) << i;
    }
}

}  // namespace

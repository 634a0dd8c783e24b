// The exported AES helpers: FIPS-197 vector, whole-block processing, the
// in-place and two-buffer forms, key handling, and the self-test output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "QX_P2PTunnelAgent.h"
#include "cipher/aes_block.h"
#include "evp_ref.h"
#include "support/capture.h"

namespace {

using evpref::Bytes;

// Sixteen bytes, so these vectors exercise AES with a 128-bit key. The key and the plaintext both
// begin with 0x00, so they need an explicit length; read as C strings they would be empty.
const std::string kFipsKey = Bytes({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                    0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f});
const std::string kFipsPlain = Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                      0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
const std::string kFipsCipher = Bytes({0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd,
                                       0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a});

TEST(AesHelpers, Fips197Vector) {
    // The in-place helper overwrites its argument, so it works on a copy and the shared constant
    // stays intact for the other tests.
    std::string buf = kFipsPlain;
    AESEncodeDataIn(buf.data(), 16, kFipsKey.data());
    EXPECT_EQ(buf, kFipsCipher);
    // Decoding starts from the ciphertext the encode call just left in buf, so this is a round
    // trip as well as a check against the vector.
    AESDecodeDataIn(buf.data(), 16, kFipsKey.data());
    EXPECT_EQ(buf, kFipsPlain);

    // The output must already have its full size, because the helper writes through a raw pointer
    // and cannot grow the string.
    std::string out(16, '\0');
    AESEncodeDataInOut(kFipsPlain.data(), out.data(), 16, kFipsKey.data());
    EXPECT_EQ(out, kFipsCipher);
    AESDecodeDataInOut(kFipsCipher.data(), out.data(), 16, kFipsKey.data());
    EXPECT_EQ(out, kFipsPlain);
}

// Deterministic filler: 11, 48, 85 and so on, modulo 256. Since 37 is odd, no value repeats within
// 256 bytes, so the blocks of one input all differ and a swapped or skipped block shows up.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 37 + 11);
    return s;
}

// For each length: only length / 16 blocks change; the tail is neither read
// nor written; in-place and two-buffer forms agree; decode undoes encode.
TEST(AesHelpers, WholeBlocksOnlyInPlaceAndTwoBuffer) {
    const std::string key = "0123456789abcdef";
    for (uint32_t len : {0u, 15u, 16u, 36u, 48u}) {
        SCOPED_TRACE("length " + std::to_string(len));
        const std::string input = Pattern(len);
        // Integer division drops the partial block: 15 gives 0, 36 gives 32 with a tail of 4, and
        // 48 gives 48 with no tail.
        const size_t whole = len / 16 * 16;
        const std::string expect =
            evpref::Ecb(true, key.data(), input.substr(0, whole)) + input.substr(whole);

        std::string inPlace = input;
        AESEncodeDataIn(inPlace.data(), len, key.data());
        EXPECT_EQ(inPlace, expect);

        std::string in2 = input;
        // The 0xEE fill marks bytes the helper has not written; the tail must still hold it
        // afterwards, which also rules out copying the input's tail across.
        std::string out2(len, '\xEE');
        AESEncodeDataInOut(in2.data(), out2.data(), len, key.data());
        EXPECT_EQ(in2, input) << "input changed";
        EXPECT_EQ(out2.substr(0, whole), expect.substr(0, whole));
        EXPECT_EQ(out2.substr(whole), std::string(len - whole, '\xEE')) << "tail written";

        std::string same = input;  // two-buffer form on one buffer
        AESEncodeDataInOut(same.data(), same.data(), len, key.data());
        EXPECT_EQ(same, inPlace);

        // This decode overwrites inPlace, so it has to follow the comparison with the one-buffer
        // result above.
        AESDecodeDataIn(inPlace.data(), len, key.data());
        EXPECT_EQ(inPlace, input);
        std::string back(len, '\xEE');
        AESDecodeDataInOut(out2.data(), back.data(), len, key.data());
        EXPECT_EQ(back.substr(0, whole), input.substr(0, whole));
        EXPECT_EQ(back.substr(whole), std::string(len - whole, '\xEE'));
    }
}

TEST(AesHelpers, ShortKeyTextIsZeroFilled) {
    char field[17];
    // Clearing comes first because memcpy brings only the three letters, without a terminator; the
    // other key bytes would otherwise be indeterminate.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, "abc", 3);
    // 3 + 13 = 16 bytes, with the zeros given by count because a literal would end at its first
    // NUL.
    const std::string key16 = std::string("abc") + std::string(13, '\0');
    std::string buf = kFipsPlain;
    AESEncodeDataIn(buf.data(), 16, field);
    EXPECT_EQ(buf, evpref::Ecb(true, key16.data(), kFipsPlain));
}

TEST(AesHelpers, NullKeyLeavesDataUntouched) {
    const std::string input = Pattern(32);
    std::string a = input, out(32, '\xEE');
    AESEncodeDataIn(a.data(), 32, nullptr);
    AESDecodeDataIn(a.data(), 32, nullptr);
    EXPECT_EQ(a, input);
    AESEncodeDataInOut(input.data(), out.data(), 32, nullptr);
    AESDecodeDataInOut(input.data(), out.data(), 32, nullptr);
    // With a null key the output is not even filled with a plain copy of the input; it keeps its
    // marker bytes.
    EXPECT_EQ(out, std::string(32, '\xEE'));
}

std::string Dump(const std::string &bytes) {
    std::string s;
    char item[8];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // %x does not pad, so 0x05 prints as "0x5 ". The cast keeps bytes from 0x80 up from being
        // sign-extended; the longest item, "0xff ", takes six bytes with its NUL and fits.
        std::snprintf(item, sizeof item, "0x%x ", static_cast<unsigned char>(bytes[i]));
        s += item;
        if ((i + 1) % 16 == 0) s += '\n';
    }
    return s + '\n';
}

TEST(AesHelpers, SelfTestOutputByteForByte) {
    const std::string message = Bytes({0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x61, 0x62, 0x63, 0x00,
                                       0x31, 0x32, 0x33, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    // ECB needs whole blocks, so the 20-byte message is zero-filled to 32. The encrypted dump
    // therefore covers 32 bytes, while the origin and decrypted dumps show only the 20 of the
    // message.
    const std::string buffer = message + std::string(12, '\0');
    const std::string encrypted = evpref::Ecb(true, qx::kAesSelfTestKey, buffer);
    const std::string expected = "AES_ecb_test\n\ndata origin = \n" + Dump(message) +
                                 "\ndata encrypt = \n" + Dump(encrypted) + "\ndata decrypt = \n" +
                                 Dump(message);

    testsupport::StdoutCapture out;
    testsupport::StderrCapture err;
    AES_ecb_test();
    EXPECT_EQ(out.Stop(), expected);
    EXPECT_EQ(err.Stop(), "");
    // The two dumps' line structure, spelled out once: 20 bytes are a line of
    // 16 and a line of 4; 32 bytes are two full lines and an empty one.
    EXPECT_NE(expected.find("0x5 0x6 \n\ndata encrypt"), std::string::npos);
}

}  // namespace

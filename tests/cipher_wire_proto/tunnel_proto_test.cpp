// The exported message senders over the fake transport, and the payload
// codecs of the tunnel protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "P2PTunnel_Proto/tunnel_proto.h"
#include "QX_P2PTunnelAgent.h"
#include "evp_ref.h"
#include "fake_peerlink.h"
#include "qx_platform.h"
#include "support/capture.h"

namespace {

using evpref::Bytes;

// What a sender is asked to send, by name, so the error cases can be tabled.
struct Sender {
    const char *name;
    // Channel is a full int32_t so a test can pass values wider than 8 bits, such as 0x1FF. The
    // other arguments, such as socket 1234, are fixed in each lambda.
    std::function<int32_t(int32_t session, int32_t channel, const char *key)> send;
    const char *channelLine;  // with %d for session and channel
    const char *writeLine;    // with %d for session, channel and result
};

st_SockAddr_In AppAddr() {  // 127.0.0.1:8080 as the agent sends it (family 0)
    st_SockAddr_In a;
    // Zeroes the family and sin_zero too. The layout tests compare every byte on the wire, so a
    // stray stack byte here would fail them.
    std::memset(&a, 0, sizeof a);
    // 0x1F90 is 8080. The port is laid down byte by byte, high byte first, so it is in network
    // order whatever the host's own order.
    const uint8_t port[2] = {0x1F, 0x90}, ip[4] = {127, 0, 0, 1};
    std::memcpy(&a.sin_port, port, 2);
    std::memcpy(&a.sin_addr, ip, 4);
    return a;
}

// An entry here runs through the table tests for the channel limit, the 8-bit cut and the failed
// write. The log templates are compared character for character, so "Channel=%d" without a space
// in the WireOpen entry must stay as it is.
const Sender kSenders[] = {
    {"WireClose",
     [](int32_t s, int32_t ch, const char *k) {
         return Tunnel_Proto_SendWireClose(s, ch, k, 1234);
     },
     "Tunnel_Proto_SendWireClose fail for Channel is not correct: Session= %d. Channel= %d\n",
     "Tunnel_Proto_SendWireClose fail for write the Close CMD info Error: Session= %d. Channel= "
     "%d. ret= %d\n"},
    {"WireOpen",
     [](int32_t s, int32_t ch, const char *k) {
         st_SockAddr_In a = AppAddr();
         return Tunnel_Proto_SendWireOpen(s, ch, k, 1234, &a);
     },
     "Tunnel_Proto_SendWireOpen fail for Channel is not correct: Session= %d. Channel=%d\n",
     "Tunnel_Proto_SendWireOpen fail for write the portMapping info to P2PTunnelServer Error: "
     "Session= %d. Channel= %d. ret= %d\n"},
    {"WireOpenResp",
     [](int32_t s, int32_t ch, const char *k) {
         st_SockAddr_In a = AppAddr();
         // The status comes before the requester's socket: 4321 is the status and 1234 the socket.
         return Tunnel_Proto_SendWireOpenResp(s, ch, k, 4321, 1234, &a);
     },
     "Tunnel_Proto_SendWireOpenResp fail for Channel is not correct: Session= %d. Channel= %d\n",
     "Tunnel_Proto_SendWireOpenResp fail for write the portMapping reply info to P2PTunnelAgent "
     "Error: Session= %d. Channel= %d. ret= %d\n"},
};

// The log line template with each "%d" replaced by the next value.
std::string Fmt(const std::string &tmpl, std::initializer_list<int> values) {
    // With "Session= %d. Channel= %d" and {1, 8} this gives "Session= 1. Channel= 8". A "%d" left
    // over once the values run out is copied as it stands.
    std::string out;
    auto v = values.begin();
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl.compare(i, 2, "%d") == 0 && v != values.end()) {
            out += std::to_string(*v++);
            // Steps over the 'd'; the loop's own increment then moves past the pair.
            ++i;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

class Senders : public ::testing::Test {
   protected:
    void SetUp() override {
        // The fake's state is shared by the whole process, so each test starts by dropping what an
        // earlier one left. Handles start again at 1.
        fakepl::Reset();
        session = fakepl::AddSession();
        // The key's 16 characters fill key[0] to key[15], and this zero stays in key[16] as the
        // terminator of the string the senders get.
        std::memset(key, 0, sizeof key);
        std::memcpy(key, "tunnel-key-16byt", 16);
    }
    // The plaintext of a control message written on ch: checks its command
    // word and length, and decrypts the payload with the reference cipher.
    std::string Plain(uint8_t ch, const std::string &word, size_t payload) {
        // Written leaves the bytes in place, so this expects exactly one message on the channel. A
        // test that sends again on the same channel must call TakeWritten in between.
        std::string w = fakepl::Written(session, ch);
        EXPECT_EQ(w.size(), 4 + payload);
        // EXPECT_EQ only reports and goes on. Without this return, substr(4) would throw on a
        // message shorter than the 4-byte command word.
        if (w.size() != 4 + payload) return {};
        EXPECT_EQ(w.substr(0, 4), word);
        return evpref::Ecb(false, key, w.substr(4));
    }
    int32_t session = 0;
    char key[17];
};

TEST_F(Senders, WireCloseBytesForSocket1234) {
    testsupport::StderrCapture err;
    EXPECT_EQ(Tunnel_Proto_SendWireClose(session, 3, key, 1234), 0);
    EXPECT_EQ(err.Stop(), "");
    // 1234 is 0x04D2, so it goes out little-endian as D2 04 00 00. Twelve zero bytes fill the
    // 16-byte cipher block.
    const std::string block = Bytes({0xD2, 0x04, 0x00, 0x00}) + std::string(12, '\0');
    EXPECT_EQ(fakepl::Written(session, 3),
              Bytes({0x10, 0x00, 0x00, 0x21}) + evpref::Ecb(true, key, block));
    // The command word and the payload must share one write: two writes could let another sender's
    // bytes in between them.
    ASSERT_EQ(fakepl::CountCalls("PeerLink_Write"), 1u) << "one write per message";
}

TEST_F(Senders, ChannelAbove7IsRefusedAndNothingIsWritten) {
    for (const Sender &s : kSenders) {
        // 8 is the first channel refused. 0x1FF is cut to its low 8 bits before the check, giving
        // 255, which is still above 7, and the log line shows the cut value.
        for (auto [given, shown] : {std::pair{8, 8}, std::pair{0x1FF, 255}}) {
            SCOPED_TRACE(std::string(s.name) + " channel " + std::to_string(given));
            testsupport::StderrCapture err;
            EXPECT_EQ(s.send(session, given, key), -1);
            // The output ends in two newlines, the one in the template and the one added here.
            EXPECT_EQ(err.Stop(), Fmt(s.channelLine, {session, shown}) + "\n");
        }
    }
    EXPECT_EQ(fakepl::CountCalls("PeerLink_Write"), 0u);
}

TEST_F(Senders, OnlyTheLow8BitsOfTheChannelCount) {
    for (const Sender &s : kSenders) {
        SCOPED_TRACE(s.name);
        // Forgets the previous sender's write, so the count of 1 below belongs to this sender
        // alone.
        fakepl::ClearCalls();
        EXPECT_EQ(s.send(session, 0x105, key), 0);
        auto writes = fakepl::CallsOf("PeerLink_Write");
        ASSERT_EQ(writes.size(), 1u);
        // 0x105 & 0xFF is 5, so the message goes to a valid channel instead of being refused.
        EXPECT_EQ(writes[0].channel, 5);
        // Taking the bytes empties channel 5 for the next sender. The recorded a is the length
        // given to PeerLink_Write, so the whole message is seen to have gone in.
        EXPECT_EQ(fakepl::TakeWritten(session, 5).size(), static_cast<size_t>(writes[0].a));
    }
}

TEST_F(Senders, FailedWriteGivesMinus2AndItsLine) {
    for (const Sender &s : kSenders) {
        SCOPED_TRACE(s.name);
        // The fake returns an injected result before it stores anything, so no bytes reach the
        // channel.
        fakepl::Inject("PeerLink_Write", -5);
        testsupport::StderrCapture err;
        // The transport's own code, -5, appears only in the log line; the caller gets -2 in its
        // place.
        EXPECT_EQ(s.send(session, 6, key), -2);
        EXPECT_EQ(err.Stop(), Fmt(s.writeLine, {session, 6, -5}) + "\n");
    }
}

TEST_F(Senders, WireOpenPlaintextLayout) {
    st_SockAddr_In a = AppAddr();
    // The four bytes of 0x01020304 all differ, so a wrong byte order can't pass unseen.
    ASSERT_EQ(Tunnel_Proto_SendWireOpen(session, 2, key, 0x01020304, &a), 0);
    // Socket (4) and address (16) make 20 bytes, which zeros fill up to 32, two cipher blocks.
    EXPECT_EQ(Plain(2, Bytes({0x20, 0x00, 0x00, 0x11}), 32),
              Bytes({0x04, 0x03, 0x02, 0x01,  // requester's socket
                     0x00, 0x00, 0x1F, 0x90, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}) +  // address
                  std::string(12, '\0'));
}

TEST_F(Senders, WireOpenRespPlaintextLayout) {
    st_SockAddr_In a = AppAddr();
    // A non-zero family shows where the field lands: 02 00 at the start of the address, followed
    // by the port.
    a.sin_family = qxp::kFamilyIPv4;
    struct Case {
        int32_t status;
        std::string statusBytes;
    };
    for (const Case &c :
         {Case{-3, Bytes({0xFD, 0xFF, 0xFF, 0xFF})}, Case{-1, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
          Case{0x00ABCDEF, Bytes({0xEF, 0xCD, 0xAB, 0x00})}}) {
        SCOPED_TRACE(c.status);
        ASSERT_EQ(Tunnel_Proto_SendWireOpenResp(session, 1, key, c.status, 1234, &a), 0);
        std::string plain = Plain(1, Bytes({0x20, 0x00, 0x00, 0x12}), 32);
        // Empties the channel for the next case. Without it Plain would find 72 bytes instead of
        // 36 and return an empty string.
        fakepl::TakeWritten(session, 1);
        // Status at 0, socket at 4, eight zero bytes, then the address at 16. The fields fill the
        // 32 bytes, so unlike WireOpen nothing follows the address.
        EXPECT_EQ(plain, c.statusBytes + Bytes({0xD2, 0x04, 0x00, 0x00}) + std::string(8, '\0') +
                             Bytes({0x02, 0x00, 0x1F, 0x90, 127, 0, 0, 1}) + std::string(8, '\0'));
    }
}

TEST_F(Senders, WireClosePlaintextLayoutForNegativeSocket) {
    ASSERT_EQ(Tunnel_Proto_SendWireClose(session, 7, key, -2), 0);
    // A negative socket keeps its sign as two's complement: -2 is 0xFFFFFFFE, low byte first.
    EXPECT_EQ(Plain(7, Bytes({0x10, 0x00, 0x00, 0x21}), 16),
              Bytes({0xFE, 0xFF, 0xFF, 0xFF}) + std::string(12, '\0'));
}

// ---- codecs --------------------------------------------------------------

TEST(TunnelCodec, LittleEndianLoadAndStore) {
    uint8_t b[4];
    qx::Store<uint32_t>(b, qx::kWordWireClose);
    // The word is 0x21000010: the command code 0x21 in the top byte and the payload length 16 in
    // the low 24 bits. Stored little-endian, the code comes last.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 4), Bytes({0x10, 0x00, 0x00, 0x21}));
    qx::Store<int32_t>(b, -3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 4), Bytes({0xFD, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(qx::Load<int32_t>(b), -3);
    // The same four bytes read without a sign: 2^32 - 3.
    EXPECT_EQ(qx::Load<uint32_t>(b), 0xFFFFFFFDu);
    const uint8_t version[4] = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(qx::Load<uint32_t>(version), 0x01020304u);  // shown 1.2.3.4
    EXPECT_EQ(qx::Load<uint16_t>(version + 2), 0x0102u);
}

TEST(TunnelCodec, CommandWord) {
    const uint8_t data[4] = {0x00, 0x00, 0x01, 0x41};
    const qx::CommandHeader h = qx::DecodeCommandWord(data);
    // Read little-endian, the bytes give 0x41010000: code 0x41 on top and 0x010000, or 65536, as
    // the length below it.
    EXPECT_EQ(h.word, 0x41010000u);
    EXPECT_EQ(h.code, CMD_WIRE_DATA);
    EXPECT_EQ(h.length, 65536u);
    // 0x6C is 108: the 100 data bytes plus 8 for the socket and the count, which the length covers
    // as well.
    EXPECT_EQ(qx::WireDataWord(100), 0x4100006Cu);
    // 0x1FFFFFF has 25 bits. Its top bit must be dropped, or it would turn the code 0x12 into
    // 0x13.
    EXPECT_EQ(qx::MakeCommandWord(0x12, 0x1FFFFFF), 0x12FFFFFFu) << "length keeps 24 bits";
    for (int code = 0; code < 256; ++code) {
        const bool known = code == 0x01 || code == 0x02 || code == 0x11 || code == 0x12 ||
                           code == 0x21 || code == 0x41;
        EXPECT_EQ(qx::IsKnownCommand(static_cast<uint8_t>(code)), known) << code;
    }
    EXPECT_FALSE(qx::IsEncryptedCommand(CMD_WIRE_DATA));
    EXPECT_TRUE(qx::IsEncryptedCommand(CMD_AUTH_RESP));
}

// Each decoder at the edge of what its handler reads: one byte short gives
// nothing, the fields alone are enough.
TEST(TunnelCodec, DecodersRefuseShortPayloads) {
    uint8_t buf[32];
    qx::WireOpenRespPayload r;
    r.status = -2;
    r.requesterSkt = 0x7FFFFFF0;
    r.addr = AppAddr();
    // A non-zero filler byte proves that the codec carries the whole address and not just family,
    // port and IP.
    r.addr.sin_zero[3] = 9;  // echoed exactly as received
    qx::EncodeWireOpenResp(r, buf);
    // The address ends at byte 32, so 31 bytes cut its last one off.
    EXPECT_FALSE(qx::DecodeWireOpenResp(buf, 31));
    const auto back = qx::DecodeWireOpenResp(buf, 32);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, -2);
    EXPECT_EQ(back->requesterSkt, 0x7FFFFFF0);
    EXPECT_EQ(std::memcmp(&back->addr, &r.addr, sizeof r.addr), 0);
    const auto *port = reinterpret_cast<const uint8_t *>(&back->addr.sin_port);
    EXPECT_EQ(port[0] << 8 | port[1], 8080) << "network order, as received";

    qx::WireOpenPayload o;
    o.requesterSkt = 77;
    o.addr = AppAddr();
    qx::EncodeWireOpen(o, buf);
    // Socket and address need 20 bytes. The padding that a sent message carries is not demanded by
    // the decoder.
    EXPECT_FALSE(qx::DecodeWireOpen(buf, 19));
    const auto open = qx::DecodeWireOpen(buf, 20);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->requesterSkt, 77);
    EXPECT_EQ(std::memcmp(&open->addr, &o.addr, sizeof o.addr), 0);

    qx::EncodeWireClose({-9}, buf);
    EXPECT_FALSE(qx::DecodeWireClose(buf, 3));
    ASSERT_TRUE(qx::DecodeWireClose(buf, 4));
    EXPECT_EQ(qx::DecodeWireClose(buf, 4)->senderSkt, -9);
}

TEST(TunnelCodec, DataPrefixAndTheFitOfItsCount) {
    uint8_t prefix[qx::kWireDataPrefixSize];
    // The length in the word is 65528 + 8 = 65536, hence 00 00 01 before the code, while the count
    // field holds 65528 itself as F8 FF 00 00.
    qx::EncodeWireDataPrefix(prefix, 1234, 65528);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(prefix), sizeof prefix),
              Bytes({0x00, 0x00, 0x01, 0x41, 0xD2, 0x04, 0x00, 0x00, 0xF8, 0xFF, 0x00, 0x00}));

    struct Case {
        const char *what;
        std::string payload;
        qx::WireDataFit fit;
        // Whether the payload was long enough to hold the receiver's socket, which is reported
        // even when the rest doesn't fit.
        bool named;
        int32_t n;
    };
    const std::string skt = Bytes({0xD2, 0x04, 0x00, 0x00});
    // Both fields need 8 bytes, so "socket only" with 7 has a socket but no count. A count smaller
    // than the data is accepted; one that is larger or negative is a mismatch, and n still reports
    // it.
    const Case cases[] = {
        {"nothing", "", qx::WireDataFit::NoHeader, false, 0},
        {"3 bytes", "abc", qx::WireDataFit::NoHeader, false, 0},
        {"socket only", skt + "abc", qx::WireDataFit::NoHeader, true, 0},
        {"n = 0", skt + Bytes({0, 0, 0, 0}), qx::WireDataFit::Ok, true, 0},
        {"n = 2, 2 bytes", skt + Bytes({2, 0, 0, 0}) + "ab", qx::WireDataFit::Ok, true, 2},
        {"n = 1, 3 bytes", skt + Bytes({1, 0, 0, 0}) + "abc", qx::WireDataFit::Ok, true, 1},
        {"n beyond", skt + Bytes({3, 0, 0, 0}) + "ab", qx::WireDataFit::CountMismatch, true, 3},
        {"n negative", skt + Bytes({0xFF, 0xFF, 0xFF, 0xFF}) + "ab", qx::WireDataFit::CountMismatch,
         true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto *p = reinterpret_cast<const uint8_t *>(c.payload.data());
        // A fresh result for each case, since the zeros expected for unread fields are its initial
        // values.
        qx::WireData d;
        EXPECT_EQ(qx::DecodeWireData(p, c.payload.size(), &d), c.fit);
        EXPECT_EQ(d.named, c.named);
        EXPECT_EQ(d.receiverSkt, c.named ? 1234 : 0);
        EXPECT_EQ(d.n, c.n);
        if (c.fit == qx::WireDataFit::Ok) {
            // The data pointer leads into the payload itself, just past the socket and count. It
            // is no copy, so it lives only as long as the buffer.
            EXPECT_EQ(d.data, p + 8);
        }
    }
}

}  // namespace

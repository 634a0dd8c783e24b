// The frame parser and the receive-side checks, driven with raw bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pl_frame.h"

using namespace pl;

namespace {
// Feeds hand-built bytes to ParseFrame, ParseHello and InboundDecoder and checks the status, the
// decoded fields and the calls made on a sink. The helper below writes any type, channel, flags
// and length without checking them, so it can produce headers that must be refused; the valid
// frames come from the Append functions. A header is 8 bytes: type, channel, 16-bit flags and
// 32-bit length, high byte first. The decoder keeps its credit and closed state between Feed
// calls, so the order of the feeds matters.
std::vector<uint8_t> Header(uint8_t type, uint8_t ch, uint16_t flags, uint32_t len) {
    return {type,
            ch,
            static_cast<uint8_t>(flags >> 8),
            static_cast<uint8_t>(flags),
            static_cast<uint8_t>(len >> 24),
            static_cast<uint8_t>(len >> 16),
            static_cast<uint8_t>(len >> 8),
            static_cast<uint8_t>(len)};
}

// Appends data per channel, so the payloads of several frames join into one string. Both bool
// callbacks return true every time, which leaves the decoder's own checks as the source of an
// error. The channel indexes the arrays unchecked and must be below kChannels.
struct Recorder : InboundDecoder::Sink {
    std::vector<uint8_t> data[kChannels];
    uint64_t credit[kChannels] = {};
    int pings = 0, closes = 0;
    bool OnData(uint8_t ch, const uint8_t *p, size_t n) override {
        data[ch].insert(data[ch].end(), p, p + n);
        return true;
    }
    bool OnCredit(uint8_t ch, uint32_t inc) override {
        credit[ch] += inc;
        return true;
    }
    void OnPing(uint64_t) override { ++pings; }
    void OnPong(uint64_t) override {}
    void OnClose(uint32_t) override { ++closes; }
};
}  // namespace

TEST(TransportFrame, MalformedHeadersAreErrors) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    // The length of 4 is right and the payload complete, so only the zero increment can cause the
    // error.
    std::vector<uint8_t> zeroCredit = Header(kCredit, 0, 0, 4);
    zeroCredit.insert(zeroCredit.end(), {0, 0, 0, 0});
    std::vector<uint8_t> badRefuse = Header(kHelloRefuse, 0, 0, 1);
    badRefuse.push_back(9);
    // Most rows are a header with no payload: the error has to come from the header alone, since
    // kNeedMore would fail the test. The length 0xffffffff also guards the size sum, because
    // adding the 8 header bytes in 32 bits would wrap to 7.
    const Case cases[] = {
        {"type 0", Header(0, 0, 0, 1)},
        {"type 9", Header(9, 0, 0, 1)},
        {"unknown type seen from the first byte", {0xff}},
        {"flags set", Header(kData, 0, 1, 1)},
        {"data channel 8", Header(kData, 8, 0, 1)},
        {"empty data", Header(kData, 0, 0, 0)},
        {"data too long", Header(kData, 0, 0, kMaxDataPayload + 1)},
        {"data length near 4 GiB", Header(kData, 0, 0, 0xffffffffu)},
        {"credit of 3 bytes", Header(kCredit, 0, 0, 3)},
        {"credit of zero", zeroCredit},
        {"ping on channel 1", Header(kPing, 1, 0, 8)},
        {"pong of 7 bytes", Header(kPong, 0, 0, 7)},
        {"close of 0 bytes", Header(kClose, 0, 0, 0)},
        {"hello too long", Header(kHello, 0, 0, kHelloMaxPayload + 1)},
        {"refuse with unknown reason", badRefuse},
    };
    for (const Case &c : cases) {
        ParsedFrame f;
        EXPECT_EQ(ParseFrame(c.bytes.data(), c.bytes.size(), &f), ParseStatus::kError) << c.what;
    }
}

TEST(TransportFrame, EveryPrefixOfAValidFrameNeedsMore) {
    std::vector<uint8_t> frame;
    AppendHello(frame, kHello, kProtocolVersion, 65536, "DEV-42");
    // Starts at 0, so an empty buffer also counts as an incomplete frame, and covers cuts in both
    // the header and the payload.
    for (size_t n = 0; n < frame.size(); ++n) {
        ParsedFrame f;
        EXPECT_EQ(ParseFrame(frame.data(), n, &f), ParseStatus::kNeedMore) << n;
    }
    ParsedFrame f;
    ASSERT_EQ(ParseFrame(frame.data(), frame.size(), &f), ParseStatus::kOk);
    EXPECT_EQ(f.total, frame.size());
    HelloInfo h;
    ASSERT_TRUE(ParseHello(f.payload, f.h.length, &h));
    EXPECT_EQ(h.version, kProtocolVersion);
    EXPECT_EQ(h.window, 65536u);
    EXPECT_EQ(h.did, "DEV-42");
}

TEST(TransportFrame, HelloPayloadIsCheckedStrictly) {
    // Drops the header, as ParseHello takes the payload only.
    auto payloadOf = [](uint32_t window, const std::string &did) {
        std::vector<uint8_t> fr;
        AppendHello(fr, kHello, kProtocolVersion, window, did);
        return std::vector<uint8_t>(fr.begin() + kHeaderSize, fr.end());
    };
    HelloInfo h;
    auto good = payloadOf(kMinWindow, "A");
    EXPECT_TRUE(ParseHello(good.data(), good.size(), &h));
    auto shortDid = good;
    shortDid[12] = 2;  // claims two DID bytes, carries one
    EXPECT_FALSE(ParseHello(shortDid.data(), shortDid.size(), &h));
    auto badMagic = good;
    badMagic[0] = 'X';
    EXPECT_FALSE(ParseHello(badMagic.data(), badMagic.size(), &h));
    auto tinyWindow = payloadOf(kMinWindow - 1, "A");
    EXPECT_FALSE(ParseHello(tinyWindow.data(), tinyWindow.size(), &h));
    auto spaceDid = payloadOf(kMinWindow, "A B");
    EXPECT_FALSE(ParseHello(spaceDid.data(), spaceDid.size(), &h));
    for (uint8_t other : {1, 3}) {  // version 1 had fixed windows
        auto v = good;
        // Changing byte 5 alone changes the decoded version.
        v[5] = other;
        ASSERT_TRUE(ParseHello(v.data(), v.size(), &h))
            << "another version is decoded so it can be refused";
        EXPECT_EQ(h.version, other);
    }
}

TEST(TransportFrame, DecoderDeliversInOrderAndEnforcesCredit) {
    InboundDecoder dec(8);
    std::vector<uint8_t> in;
    AppendHeader(in, kData, 3, 5);
    in.insert(in.end(), {'h', 'e', 'l', 'l', 'o'});
    AppendCredit(in, 7, 100);
    AppendPing(in, kPing, 42);
    AppendHeader(in, kData, 3, 3);  // 5 + 3 = the whole window of 8
    in.insert(in.end(), {'!', '!', '!'});
    // Marks the end of the last complete frame. Feed must stop there and leave the 8 bytes of the
    // partial one to the caller. That frame would overrun the spent window, yet it is no error
    // while incomplete.
    const size_t whole = in.size();
    AppendHeader(in, kData, 3, 1);  // partial: the payload byte is missing
    Recorder r;
    // Starts as true so that the check below proves Feed clears it.
    bool err = true;
    size_t used = dec.Feed(in.data(), in.size(), r, &err);
    EXPECT_FALSE(err);
    EXPECT_EQ(used, whole);
    EXPECT_EQ(std::string(r.data[3].begin(), r.data[3].end()), "hello!!!");
    EXPECT_EQ(r.credit[7], 100u);
    EXPECT_EQ(r.pings, 1);

    std::vector<uint8_t> over;
    AppendHeader(over, kData, 3, 1);
    over.push_back('x');
    // The same decoder remembers the 8 bytes already used, so this one makes 9 against a window of
    // 8.
    dec.Feed(over.data(), over.size(), r, &err);
    EXPECT_TRUE(err) << "a byte past the granted window";

    InboundDecoder dec2(8);
    dec2.Grant(3, 0);
    std::vector<uint8_t> hello;
    AppendHello(hello, kHello, kProtocolVersion, 65536, "X");
    dec2.Feed(hello.data(), hello.size(), r, &err);
    EXPECT_TRUE(err) << "hello after the handshake";
}

TEST(TransportFrame, NothingIsReadAfterClose) {
    InboundDecoder dec(1024);
    std::vector<uint8_t> in;
    AppendClose(in, 0);
    size_t closeLen = in.size();
    // A lone 0xff is already a parse error, so err staying false shows that the decoder stopped at
    // the close.
    in.insert(in.end(), {0xff, 0xff, 0xff});  // garbage after the close is never parsed
    Recorder r;
    bool err = true;
    EXPECT_EQ(dec.Feed(in.data(), in.size(), r, &err), closeLen);
    EXPECT_FALSE(err);
    EXPECT_EQ(r.closes, 1);
    EXPECT_TRUE(dec.Closed());
}

/*
 * Writes and reads the session's binary frames: an 8-byte header of type, channel, flags and
 * length, then a payload, with numbers in big-endian order. The Append functions add outgoing
 * frames to a byte vector. Incoming bytes go through InboundDecoder::Feed, which has ParseFrame
 * check one frame at a time, charges data against the channel's credit and hands the contents to a
 * Sink. ParseHello reads the handshake payload separately, since Feed treats a hello as an error.
 * WindowGrowth decides when a receive window should grow.
 */
#include "pl_frame.h"

#include <algorithm>
#include <cstring>

namespace pl {

uint32_t LoadBe32(const uint8_t *p) {
    // Each byte is widened before the shift; as a plain int, a byte of 0x80 or more would be
    // shifted into the sign bit by << 24.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t LoadBe64(const uint8_t *p) {
    return (uint64_t{LoadBe32(p)} << 32) | LoadBe32(p + 4);
}

void StoreBe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void StoreBe64(uint8_t *p, uint64_t v) {
    StoreBe32(p, static_cast<uint32_t>(v >> 32));
    StoreBe32(p + 4, static_cast<uint32_t>(v));
}

static void PutBe16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

static void PutBe32(std::vector<uint8_t> &out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

bool ValidDid(const char *did, size_t len) {
    if (len == 0 || len > kMaxDidLen) return false;
    for (size_t i = 0; i < len; ++i) {
        // As unsigned char, bytes from 0x80 up compare as large values and are refused with the
        // blanks and control characters.
        auto c = static_cast<unsigned char>(did[i]);
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

// Consumes nothing and fills *out only on kOk. out->payload points into the caller's buffer, so it
// is valid only while those bytes stay in place.
ParseStatus ParseFrame(const uint8_t *p, size_t n, ParsedFrame *out) {
    if (n < kHeaderSize) {
        // Reject an impossible type as early as its first byte arrives.
        if (n >= 1 && (p[0] < kData || p[0] > kHelloRefuse)) return ParseStatus::kError;
        return ParseStatus::kNeedMore;
    }
    FrameHeader h;
    h.type = p[0];
    h.channel = p[1];
    h.flags = static_cast<uint16_t>((p[2] << 8) | p[3]);
    h.length = LoadBe32(p + 4);
    if (h.flags != 0) return ParseStatus::kError;
    // Lengths are judged from the header alone, before the payload is waited for, so a false
    // length fails at once instead of making the caller buffer towards it.
    switch (h.type) {
        case kData:
            if (h.channel >= kChannels || h.length == 0 || h.length > kMaxDataPayload)
                return ParseStatus::kError;
            break;
        case kCredit:
            if (h.channel >= kChannels || h.length != 4) return ParseStatus::kError;
            break;
        case kPing:
        case kPong:
            if (h.channel != 0 || h.length != 8) return ParseStatus::kError;
            break;
        case kClose:
            if (h.channel != 0 || h.length != 4) return ParseStatus::kError;
            break;
        case kHello:
        case kHelloAccept:
            if (h.channel != 0 || h.length < 8 || h.length > kHelloMaxPayload)
                return ParseStatus::kError;
            break;
        case kHelloRefuse:
            if (h.channel != 0 || h.length != 1) return ParseStatus::kError;
            break;
        default:
            return ParseStatus::kError;
    }
    // n is at least kHeaderSize here, so the subtraction cannot wrap.
    if (n - kHeaderSize < h.length) return ParseStatus::kNeedMore;
    const uint8_t *payload = p + kHeaderSize;
    // These two checks read the payload and so must come after it is known to be complete.
    if (h.type == kCredit && LoadBe32(payload) == 0) return ParseStatus::kError;
    if (h.type == kHelloRefuse && (payload[0] < kRefuseUnknownDid || payload[0] > kRefuseTlsMode))
        return ParseStatus::kError;
    out->h = h;
    out->payload = payload;
    out->total = kHeaderSize + h.length;
    return ParseStatus::kOk;
}

bool ParseHello(const uint8_t *payload, size_t len, HelloInfo *out) {
    if (len < 8 || std::memcmp(payload, kHelloMagic, 4) != 0) return false;
    out->version = static_cast<uint16_t>((payload[4] << 8) | payload[5]);
    // Another version still returns true, with only out->version set, because the rest of its
    // layout is unknown. The caller must compare the version before using window or did.
    if (out->version != kProtocolVersion) return true;
    if (len < kHelloFixed || payload[6] != 0 || payload[7] != 0) return false;
    out->window = LoadBe32(payload + 8);
    size_t didLen = payload[12];
    // The DID must fill the payload exactly; both missing and trailing bytes are refused.
    if (len != kHelloFixed + didLen) return false;
    if (out->window < kMinWindow || out->window > kMaxWindow) return false;
    const char *did = reinterpret_cast<const char *>(payload + kHelloFixed);
    if (!ValidDid(did, didLen)) return false;
    out->did.assign(did, didLen);
    return true;
}

// The caller must append exactly `length` payload bytes next, or the reader loses the frame
// boundary. Flags are written as 0 because ParseFrame refuses anything else.
void AppendHeader(std::vector<uint8_t> &out, uint8_t type, uint8_t channel, uint32_t length) {
    out.push_back(type);
    out.push_back(channel);
    PutBe16(out, 0);
    PutBe32(out, length);
}

void AppendCredit(std::vector<uint8_t> &out, uint8_t channel, uint32_t increment) {
    AppendHeader(out, kCredit, channel, 4);
    PutBe32(out, increment);
}

void AppendPing(std::vector<uint8_t> &out, uint8_t type, uint64_t cookie) {
    AppendHeader(out, type, 0, 8);
    PutBe32(out, static_cast<uint32_t>(cookie >> 32));
    PutBe32(out, static_cast<uint32_t>(cookie));
}

void AppendClose(std::vector<uint8_t> &out, uint32_t reason) {
    AppendHeader(out, kClose, 0, 4);
    PutBe32(out, reason);
}

// The layout mirrors ParseHello: magic 4, version 2, zero 2, window 4, DID length 1, then the DID
// at offset 13. The length is a single byte, so did must meet the ValidDid limit.
void AppendHello(std::vector<uint8_t> &out, uint8_t type, uint16_t version, uint32_t window,
                 const std::string &did) {
    AppendHeader(out, type, 0, static_cast<uint32_t>(kHelloFixed + did.size()));
    out.insert(out.end(), kHelloMagic, kHelloMagic + 4);
    PutBe16(out, version);
    PutBe16(out, 0);
    PutBe32(out, window);
    out.push_back(static_cast<uint8_t>(did.size()));
    out.insert(out.end(), did.begin(), did.end());
}

void AppendRefuse(std::vector<uint8_t> &out, uint8_t reason) {
    AppendHeader(out, kHelloRefuse, 0, 1);
    out.push_back(reason);
}

uint32_t WindowGrowth::OnGrant(uint32_t returned, int64_t nowUs, uint32_t window, int64_t rttUs,
                               uint64_t room) {
    // A negative startUs_ means no measurement is running; the first call only starts the clock
    // and its bytes are not counted.
    if (startUs_ < 0) {
        startUs_ = nowUs;
        return 0;
    }
    consumed_ += returned;
    if (consumed_ < window) return 0;
    // A whole window used up in under two round trips suggests the window is what limits the
    // sender. With a 50 ms round trip, 256 KiB must be consumed in less than 100 ms. An rttUs of 0
    // or less never causes growth.
    const bool windowBound = rttUs > 0 && nowUs - startUs_ < 2 * rttUs;
    startUs_ = nowUs;
    consumed_ = 0;
    if (!windowBound || window >= kGrowWindowCap) return 0;
    // The window at most doubles, held back by the cap and by room. The cap test above keeps
    // kGrowWindowCap - window from wrapping.
    uint64_t more = std::min<uint64_t>({window, kGrowWindowCap - window, room});
    return static_cast<uint32_t>(more);
}

InboundDecoder::InboundDecoder(uint32_t window) {
    for (auto &c : credit_) c = window;
}

// Returns how many bytes were used; the caller must keep the rest and pass it again with more data
// appended. A frame that fails is not counted. After a close frame the loop stops, and later calls
// use nothing.
size_t InboundDecoder::Feed(const uint8_t *p, size_t n, Sink &sink, bool *error) {
    size_t used = 0;
    *error = false;
    while (!closed_) {
        ParsedFrame f;
        ParseStatus st = ParseFrame(p + used, n - used, &f);
        if (st == ParseStatus::kNeedMore) break;
        if (st == ParseStatus::kError) {
            fault_ = "a malformed frame";
            faultChannel_ = -1;
            *error = true;
            break;
        }
        bool ok = true;
        faultChannel_ = f.h.channel;
        switch (f.h.type) {
            case kData:
                // Compared before subtracting, because the unsigned credit would otherwise wrap to
                // a huge value. ParseFrame has already limited the channel, so the index is in
                // range.
                if (f.h.length > credit_[f.h.channel]) {
                    // Past the credit we sent: a peer that does not read
                    // what we send runs into this.
                    fault_ = "data beyond the credit it was sent";
                    ok = false;
                } else {
                    credit_[f.h.channel] -= f.h.length;
                    ok = sink.OnData(f.h.channel, f.payload, f.h.length);
                    if (!ok) fault_ = "data there is no memory to receive";
                }
                break;
            case kCredit:
                ok = sink.OnCredit(f.h.channel, LoadBe32(f.payload));
                if (!ok) fault_ = "credit above the window";
                break;
            case kPing:
                sink.OnPing(LoadBe64(f.payload));
                break;
            case kPong:
                sink.OnPong(LoadBe64(f.payload));
                break;
            case kClose:
                // Ends the loop after this frame, which still counts as used; bytes behind it are
                // left unread.
                closed_ = true;
                sink.OnClose(LoadBe32(f.payload));
                break;
            // ParseFrame accepts the hello types as well formed, so they have to be refused here.
            default:
                fault_ = "a hello frame inside the session";  // the handshake's only
                ok = false;
                break;
        }
        if (!ok) {
            *error = true;
            break;
        }
        used += f.total;
    }
    return used;
}

}  // namespace pl

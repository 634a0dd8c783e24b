// libFuzzer target: the agent's side of the handshake (qx::RunAgentHandshake)
// fed arbitrary bytes from the device on channel 0 kept in memory.
//
// Input: byte 0 picks the transport failures (bits 0-1: the version read
// succeeds, times out, gives P2P_ERR_FINAL or -5; bit 2: the CMD_AUTH write
// fails; bit 3: the count write fails); byte 1 is the port-map count (a
// signed 8-bit number); the rest is what the device sends. A read takes what
// is there: the version read up to 4 bytes, the answer exactly 8 or a
// time-out.
// Oracle: the outcome, the version word and the bytes written follow from the
// input as the protocol says; any crash, over-read (ASan) or undefined
// behaviour (UBSan) is a finding as well.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "P2PTunnel_Proto/tunnel_handshake.h"
#include "QX_P2PTunnelAgent.h"
#include "fuzz_common.h"

namespace {

constexpr char kKey[17] = "fuzz-key";

struct Io final : qx::AgentHandshakeIo {
    std::string in;
    size_t off = 0;
    int32_t versionResult = 0;
    bool failAuth = false, failCount = false;
    std::string written;
    int writes = 0;
    int steps = 0;

    int32_t Read(uint8_t *buf, int32_t *size, int32_t) override {
        if (versionResult != 0) return versionResult;
        const size_t n = std::min(in.size() - off, static_cast<size_t>(*size));
        in.copy(reinterpret_cast<char *>(buf), n, off);
        off += n;
        *size = static_cast<int32_t>(n);
        return n > 0 ? 0 : P2P_ERR_TIME_OUT;
    }
    int32_t ReadExact(uint8_t *buf, int32_t len, int32_t) override {
        if (in.size() - off < static_cast<size_t>(len)) return P2P_ERR_TIME_OUT;
        in.copy(reinterpret_cast<char *>(buf), static_cast<size_t>(len), off);
        off += static_cast<size_t>(len);
        return 0;
    }
    int32_t Write(const uint8_t *d, int32_t n) override {
        const bool fail = writes++ == 0 ? failAuth : failCount;
        if (fail) return -5;
        written.append(reinterpret_cast<const char *>(d), static_cast<size_t>(n));
        return n;
    }
    void Reached(qx::AgentStep, const qx::AgentHandshake &) override { ++steps; }
};

uint32_t Le32(const std::string &s, size_t off) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && off + i < s.size(); ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(s[off + i])) << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const int32_t kVersionResults[4] = {0, P2P_ERR_TIME_OUT, P2P_ERR_FINAL, -5};
    Io io;
    io.versionResult = kVersionResults[data[0] & 3];
    io.failAuth = (data[0] & 4) != 0;
    io.failCount = (data[0] & 8) != 0;
    const int8_t count = static_cast<int8_t>(data[1]);
    io.in.assign(reinterpret_cast<const char *>(data + 2), size - 2);

    const qx::AgentCredentials c{
        .user = "fuzz", .password = "pw", .key = kKey, .portMapNum = count};
    qx::AgentHandshake h;
    const qx::AgentOutcome got = qx::RunAgentHandshake(io, c, &h);

    // What the protocol says should have happened.
    using O = qx::AgentOutcome;
    O want = O::Done;
    const size_t versionBytes = io.versionResult == 0 ? std::min<size_t>(4, io.in.size()) : 0;
    const uint32_t version = Le32(io.in.substr(0, versionBytes), 0);
    const std::string reply = io.in.substr(versionBytes, 8);
    const uint32_t word = Le32(reply, 0);
    if (io.versionResult == P2P_ERR_FINAL) {
        want = O::VersionFinal;
    } else if (io.failAuth) {
        want = O::AuthWriteFailed;
    } else if (reply.size() < 8) {
        want = O::AnswerReadFailed;
    } else if ((word >> 24) != CMD_AUTH_RESP) {
        want = O::NotAuthResp;
    } else if (word != 0x02000004u) {
        want = O::AnswerSizeMismatch;
    } else if (reply[4] != 0) {
        want = O::Refused;
    } else if (io.failCount) {
        want = O::CountWriteFailed;
    }
    if (got != want || h.version != version) __builtin_trap();
    if (want == O::Refused && h.authResult != static_cast<int8_t>(reply[4])) __builtin_trap();

    uint8_t auth[qx::kAuthMessageSize];
    qx::BuildAuthMessage("fuzz", "pw", kKey, auth);
    std::string sent;
    if (want != O::VersionFinal && want != O::AuthWriteFailed)
        sent.assign(reinterpret_cast<char *>(auth), sizeof auth);
    if (want == O::Done) {
        uint8_t n[4];
        qx::Store<int32_t>(n, count);
        sent.append(reinterpret_cast<char *>(n), 4);
    }
    if (io.written != sent) __builtin_trap();
    return 0;
}

void QxFuzzSeeds(std::vector<std::string> *out) {
    auto le = [](uint32_t v) {
        uint8_t b[4];
        qx::Store<uint32_t>(b, v);
        return std::string(reinterpret_cast<char *>(b), 4);
    };
    const std::string version = le(0x01010000);
    const std::string yes = le(0x02000004) + le(0);
    for (char flags : {'\0', '\1', '\2', '\3', '\4', '\x08'})
        out->push_back(std::string(1, flags) + "\x03" + version + yes);
    out->push_back(std::string("\0\xff", 2) + version + le(0x02000004) + le(0xFFFFFF00));
    out->push_back(std::string("\0\x08", 2) + version + le(0x02000004) + le(1));
    out->push_back(std::string("\0\x01", 2) + version + le(0x02000008) + le(0));
    out->push_back(std::string("\0\x01", 2) + version + le(0x03000004) + le(0));
    out->push_back(std::string("\0\x01", 2) + version + yes.substr(0, 7));
    out->push_back(std::string("\0\x01", 2) + version.substr(0, 2));
}

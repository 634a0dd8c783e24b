// Seeds for the transport's frame-parser fuzz target
// (tests/transport/fuzz_frames.cpp): one stream with a frame of every type,
// and single frames of each, after the byte that sets the delivery step.
#include <cstdint>
#include <string>
#include <vector>

#include "pl_frame.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

void QxFuzzSeeds(std::vector<std::string> *out) {
    auto seed = [out](uint8_t step, const std::vector<uint8_t> &f) {
        out->push_back(std::string(1, static_cast<char>(step)) + std::string(f.begin(), f.end()));
    };
    std::vector<uint8_t> all;
    std::vector<std::vector<uint8_t>> one(9);
    pl::AppendHello(one[0], pl::kHello, pl::kProtocolVersion, 256 * 1024, "FUZZ-0001");
    pl::AppendHello(one[1], pl::kHelloAccept, pl::kProtocolVersion, 256 * 1024, "FUZZ-0001");
    pl::AppendRefuse(one[2], pl::kRefuseUnknownDid);
    pl::AppendHeader(one[3], pl::kData, 3, 5);
    one[3].insert(one[3].end(), {'h', 'e', 'l', 'l', 'o'});
    pl::AppendCredit(one[4], 3, 4096);
    pl::AppendPing(one[5], pl::kPing, 0x0102030405060708ull);
    pl::AppendPing(one[6], pl::kPong, 0x0102030405060708ull);
    pl::AppendHeader(one[7], pl::kData, 7, 1);
    one[7].push_back('x');
    pl::AppendClose(one[8], 0);
    for (size_t i = 0; i < one.size(); ++i) {
        seed(static_cast<uint8_t>(i), one[i]);
        if (i >= 3) all.insert(all.end(), one[i].begin(), one[i].end());
    }
    seed(0, all);
    seed(12, all);
}

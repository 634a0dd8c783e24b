// A build without the peer-to-peer path (Windows, or QUIC / ICE / the
// rendezvous not built): a DID reached through the broker gets
// PEERLINK_ERR_NOT_SUPPORTED with one line saying why.
#include "pl_p2p.h"
#include "pl_tls.h"

namespace pl::p2p {

namespace {
constexpr char kWhy[] =
    "this build has no peer-to-peer path: QUIC, ICE and the rendezvous are not built into it "
    "(they need ngtcp2, GnuTLS, libnice and libnats; the Windows build has none of them)";
}

bool Available() {
    return false;
}

int32_t Connect(const P2pSettings &, const ConnectArgs &a, std::shared_ptr<SessionApi> *) {
    NoticeLine("device %s: %s", a.did.c_str(), kWhy);
    return PEERLINK_ERR_NOT_SUPPORTED;
}

int32_t StartDevice(const P2pSettings &, const DeviceArgs &) {
    NoticeLine("broker settings ignored: %s", kWhy);
    return PEERLINK_ERR_NOT_SUPPORTED;
}

int32_t LoginStatus(int8_t *) {
    return PEERLINK_ERR_NOT_SUPPORTED;
}

void Stop() {}

}  // namespace pl::p2p

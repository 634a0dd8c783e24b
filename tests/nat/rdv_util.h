// Shared by the rendezvous tests and the device helper program: offers
// and ICE parameters that pass the codec's checks, and the device's
// handler (decode the offer, answer with fixed ICE parameters, signed).
#pragma once

#include <string>
#include <string_view>

#include "pl_signal.h"

namespace rdvtest {

inline pl::nat::IceParams SampleIce(const std::string &ufrag) {
    pl::nat::IceParams ice;
    ice.ufrag = ufrag;
    ice.pwd = "pwdpwdpwdpwdpwdpwdpwd+/" + ufrag;
    ice.candidates = {"candidate:1 1 UDP 2013266431 192.168.1.5 50000 typ host",
                      "candidate:2 1 UDP 1677724415 198.51.100.7 61000 typ srflx raddr "
                      "192.168.1.5 rport 50000"};
    return ice;
}

inline std::string SampleOffer(const std::string &ufrag = "cliU") {
    pl::nat::Offer o;
    pl::nat::NewNonce(&o.nonce);
    o.ice = SampleIce(ufrag);
    std::string out;
    pl::nat::EncodeOffer(o, &out);
    return out;
}

// What a device does with an offer: decode it, answer it signed, or refuse.
inline std::string AnswerOffer(const pl::nat::DeviceSigner &signer, std::string_view offer) {
    pl::nat::Offer o;
    if (pl::nat::DecodeOffer(offer, &o) != pl::nat::SignalResult::kOk)
        return pl::nat::EncodeRefusal(pl::nat::RefusalReason::kBadOffer);
    std::string reply;
    if (signer.Sign(offer, SampleIce("devU"), &reply) != pl::nat::SignalResult::kOk)
        return pl::nat::EncodeRefusal(pl::nat::RefusalReason::kInternal);
    return reply;
}

}  // namespace rdvtest

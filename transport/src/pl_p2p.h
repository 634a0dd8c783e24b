// The peer-to-peer path of the transport: a device reached by its DID
// alone, through the rendezvous (a NATS broker cluster), ICE and a QUIC
// session. Two builds stand behind this header: p2p/pl_p2p.cpp (the path,
// where QUIC, ICE and the rendezvous are built) and p2p/pl_p2p_none.cpp
// (Windows and builds without them: every entry answers
// PEERLINK_ERR_NOT_SUPPORTED with one "PeerLink: " line).
//
// Client: Connect runs on the caller's thread (DID check, gather, offer,
// request, the answer's signature checked against the pin before anything
// of it is used, ICE checks, the QUIC handshake). cancel is polled between
// steps and while ICE and QUIC wait; the rendezvous request itself (at most
// two attempts of 1.25 s) is not interrupted.
// Device: StartDevice registers the DID with the broker and answers each
// offer (a retried offer, same nonce, gets the same answer); the ICE checks
// and the QUIC handshake run on a thread per offer, and each session made
// goes to deliver, which queues it for Listen.
// Stop (DeInitialize) ends the device endpoint, waits for those threads,
// drops the client's broker connection and stops the ICE loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pl_config.h"
#include "pl_session_api.h"

namespace pl::p2p {

// Whether this build has the path.
bool Available();

struct ConnectArgs {
    std::string did;
    std::string pin;                 // the device's fingerprint (43 characters)
    std::string clientIdentityFile;  // the client's own key, "" for none
    int keepaliveSec = 5;
    int timeoutSec = 15;
    std::chrono::steady_clock::time_point deadline;
    const std::atomic<bool> *cancel = nullptr;
};

// A session handle's SessionApi on *out, or a PEERLINK_ERR_* code.
int32_t Connect(const P2pSettings &s, const ConnectArgs &a, std::shared_ptr<SessionApi> *out);

struct DeviceArgs {
    std::string did;
    std::string identityFile;
    int keepaliveSec = 5;
    int timeoutSec = 15;
    // Decides on a client's key fingerprint ("" when it presented none),
    // from where it came and whether through a relay; false refuses it
    // (the callee logs and reports the refusal).
    std::function<bool(const std::string &fp, const st_PeerLink_SockAddr &from, bool relayed)>
        clientPolicy;
    // Takes each new session; false when it was not taken (it is closed).
    std::function<bool(std::shared_ptr<SessionApi>)> deliver;
};

// Starts the device endpoint unless one runs (for any DID). 0 or a code.
int32_t StartDevice(const P2pSettings &s, const DeviceArgs &a);
// PeerLink_LoginStatus_Check: 1 registered, 0 not; NOT_SUPPORTED when no
// device endpoint runs (no broker settings) or the build lacks the path.
int32_t LoginStatus(int8_t *status);
void Stop();

}  // namespace pl::p2p

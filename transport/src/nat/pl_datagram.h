// A datagram path to one peer: what a QUIC connection sends its packets
// over. Two kinds stand behind it: a plain UDP socket (tests, benchmarks,
// a known address) and an ICE stream whose nominated pair may be direct
// or relayed through TURN.
//
// Contract
// - Send is called by one thread at a time (the QUIC connection's I/O
//   thread). It never blocks: it hands the datagrams to the system (or to
//   the ICE agent) and returns how many it took, in order. Datagrams not
//   taken may be offered again later; UDP semantics hold either way (a
//   taken datagram may still be lost).
// - Received datagrams reach the sink given to SetSink, on a thread of the
//   path's own, in arrival order. The sink copies what it keeps and returns
//   quickly; it is never called after SetSink(nullptr) has returned.
// - OnPathDown is called once when the path can carry nothing more (ICE
//   failed, consent to send lost, socket error); later Sends take nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PeerLink_API.h"

namespace pl::nat {

struct Datagram {
    const uint8_t *data;
    size_t len;
};

// What the path is, for the session record (st_PeerLink_SessionInfo).
struct PathInfo {
    st_PeerLink_SockAddr local{};   // this end's socket address on the path
    st_PeerLink_SockAddr remote{};  // the peer's address as this end sends to it
    st_PeerLink_SockAddr wan{};     // this end's server-reflexive address, zero when unknown
    bool relayed = false;           // the nominated pair goes through a TURN relay
};

class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    virtual void OnDatagrams(const Datagram *d, size_t n) = 0;
    virtual void OnPathDown(int32_t reason) = 0;  // a PEERLINK_ERR_* code
};

class DatagramPath {
public:
    virtual ~DatagramPath() = default;
    virtual size_t Send(const Datagram *d, size_t n) = 0;
    virtual void SetSink(DatagramSink *sink) = 0;
    // Largest payload one datagram may carry on this path (for QUIC's
    // max_tx_udp_payload_size), e.g. 1452 on a plain IPv4 path, less over
    // TURN.
    virtual size_t MaxDatagram() const = 0;
    virtual PathInfo Info() const = 0;
};

}  // namespace pl::nat

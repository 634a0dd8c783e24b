// UdpPath: a DatagramPath over one UDP socket (IPv4), for tests, benchmarks
// and a peer at a known address.
//
// DESIGN
// - The socket is bound at Open and connected to the peer, so the kernel
//   drops datagrams from anyone else. A path opened without a peer (the
//   device side of a test) takes the source of the first datagram it gets
//   as its peer and connects to it.
// - Send (the session's I/O thread) passes a batch to the kernel in one
//   sendmmsg call; runs of datagrams that lie back to back in memory with
//   one length (the last of a run may be shorter) go out as one UDP GSO
//   message where the kernel has UDP_SEGMENT. It never blocks
//   (MSG_DONTWAIT): when the socket buffer is full it returns how many it
//   took. A datagram the network refused (ICMP unreachable) counts as
//   taken: UDP may lose it anyway.
// - One receive thread per path reads batches with recvmmsg (coalesced by
//   UDP GRO where the kernel has it, split here) and hands them to the
//   sink under sinkMu_, so that SetSink(nullptr) returns only when no call
//   into the old sink is running. While there is no sink it leaves the
//   socket alone, so that datagrams wait in its buffer (a handshake's first
//   packets would be lost otherwise). It stops when the path is destroyed.
// - The system calls are all in pl_udp_posix.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "annotated_mutex.h"
#include "pl_datagram.h"

namespace pl::nat {

class UdpPath final : public DatagramPath {
   public:
    struct Options {
        std::string bindHost = "127.0.0.1";
        uint16_t bindPort = 0;  // 0: any free port
        std::string peerHost;   // empty: the first datagram's source
        uint16_t peerPort = 0;
        size_t maxDatagram = 1452;
        bool gso = true;  // use UDP GSO/GRO where the kernel has them
    };
    // Binds (and connects when a peer is given). Null with *err set to a
    // PEERLINK_ERR_* code (_LISTEN_FAILED, _INVALID_ARG, _NO_RESOURCES).
    static std::unique_ptr<UdpPath> Open(const Options &o, int32_t *err);
    ~UdpPath() override;
    UdpPath(const UdpPath &) = delete;
    UdpPath &operator=(const UdpPath &) = delete;

    size_t Send(const Datagram *d, size_t n) override;
    void SetSink(DatagramSink *sink) override;
    size_t MaxDatagram() const override { return maxDatagram_; }
    PathInfo Info() const override;

    uint16_t LocalPort() const;  // host order
    bool GsoActive() const { return gso_; }
    // Ends the path as a socket error would: OnPathDown(reason), later
    // Sends take nothing.
    void Down(int32_t reason);

   private:
    UdpPath() = default;
    void RecvMain();
    void Poke();  // wakes the receive thread

    int fd_ = -1;
    int stopFd_ = -1;  // eventfd: wakes the receive thread (a new sink, or stop_)
    std::atomic<bool> stop_{false};
    std::atomic<bool> hasSink_{false};
    size_t maxDatagram_ = 1452;
    bool gso_ = false, gro_ = false;
    std::atomic<bool> connected_{false};
    std::atomic<bool> down_{false};
    mutable qx::Mutex infoMu_;
    PathInfo info_ GUARDED_BY(infoMu_){};
    qx::Mutex sinkMu_;
    DatagramSink *sink_ GUARDED_BY(sinkMu_) = nullptr;
    std::thread rx_;
};

}  // namespace pl::nat

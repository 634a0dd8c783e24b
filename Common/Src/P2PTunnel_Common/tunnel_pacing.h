// The waits of the tunnel threads and of the supervisor, behind one seam.
//
// Two profiles:
//   - the library's (LibraryPacing, the default): what the agent library
//     promises its hosts and must keep byte for byte and beat for beat. The
//     data pump walks the wire table, sleeping 1 ms per free entry and 1 ms
//     at the end of a pass; it reads a wire until 4 ms of quiet; a wire whose
//     channel holds more than 64 KiB unsent is passed over with a 2 ms sleep.
//     The command reader handles at most one message per channel per pass
//     and sleeps 1 ms between passes.
//   - the device's (DevicePacing, installed by the device program only): the
//     pump waits on readiness of all its wire sockets at once and on the
//     session's wake-up (a change of the wire table), sends what a socket
//     holds as soon as it holds it, and waits for room on a full channel
//     instead of sleeping; the reader waits until a channel it reads has
//     data instead of sleeping between passes. It needs one function beyond
//     the transport's nineteen, a wait on several channels (PeerLink_Wait),
//     handed in by the program: the library never references it, so any
//     transport with the nineteen still loads under the library.
//
// The same seam is the supervisor's clock: its pause after a retried failure,
// its watch tick and the listener's pause before a bind is tried again go
// through Pause and Sleep, so tests can run them fast.
//
// Which profile a session uses: the one set for it (SetSessionPacing, kept in
// its runtime, dropped by its reset), else the process default
// (SetDefaultPacing; the library's unless changed).
#pragma once

#include <cstdint>

#include "QX_P2PTunnelAgent.h"

namespace qx {

// PeerLink_Wait's shape (PeerLink_API.h): waits until a channel in readMask
// has bytes to read or one in writeMask has at most writeLimit unsent bytes.
// 0 with *ready (bits 0..7 readable, 8..15 room) set, PEERLINK_ERR_TIME_OUT,
// or the code that ended the session.
using ChannelWaitFn = int32_t (*)(int32_t session, uint8_t readMask, uint8_t writeMask,
                                  uint32_t writeLimit, int32_t timeoutMs, uint16_t *ready);

class TunnelPacing {
   public:
    virtual ~TunnelPacing() = default;

    // The device profile's wait on channels; null for the library's walk.
    virtual ChannelWaitFn ChannelWait() const { return nullptr; }

    // Whether the pump waits on readiness of its wire sockets (device
    // profile) instead of walking the table with the library's sleeps.
    virtual bool PumpsOnReadiness() const { return false; }

    // Whether a CMD_WIRE_OPEN from socket X on channel i first removes a
    // wire of ours on channel i still paired with X. The other end can only
    // announce X again after closing it, and its close of a wire travels on
    // that wire's channel, ahead of the new announcement; a wire still
    // there was dropped without a word (the library drops a wire it cannot
    // add when its table is full and tells nobody). The device profile
    // reclaims such wires; the library keeps its documented behaviour.
    virtual bool ReclaimsStaleWires() const { return false; }

    // The shortest time in ms between two CMD_WIRE_OPEN the reader of one
    // session answers (0: no floor). The other end may learn that a local
    // client closed a wire only when its own pass comes round to it (the
    // library's pump: 4 ms per wire in use); answering opens faster than
    // that lets wires that are closed but not yet noticed fill its table.
    virtual uint32_t WireOpenGapMs() const { return 0; }

    // The supervisor's pause of ms after a retried failure, returning early
    // once ts is told to stop (RUN_FLAG_STOP): 20 ms sleeps on the library's
    // clock.
    virtual void Pause(const TunnelSession *ts, uint32_t ms) const;
    // A plain sleep of the supervisor and the listener (the watch tick, the
    // listener's pause before it binds a busy port again): mSleep.
    virtual void Sleep(uint32_t ms) const;
};

// The library's profile: today's sleeps, the real clock.
const TunnelPacing &LibraryPacing();

// The device profile over the program's channel wait (PeerLink_Wait).
// readinessPump false keeps the library's walk for the pump (the reader
// still waits on the channels).
class DevicePacing : public TunnelPacing {
   public:
    explicit DevicePacing(ChannelWaitFn wait, bool readinessPump = true)
        : wait_(wait), readinessPump_(readinessPump) {}
    ChannelWaitFn ChannelWait() const override { return wait_; }
    bool PumpsOnReadiness() const override { return readinessPump_ && wait_ != nullptr; }
    bool ReclaimsStaleWires() const override { return true; }
    // The agent library's pace: one wire in use per 4 ms quiet gap.
    uint32_t WireOpenGapMs() const override { return readinessPump_ ? kWireOpenGapMs : 0; }
    static constexpr uint32_t kWireOpenGapMs = 4;

   private:
    ChannelWaitFn wait_;
    bool readinessPump_;
};

// Process default for sessions without their own (null: the library's).
// Set it before sessions start; the object must outlive them.
void SetDefaultPacing(const TunnelPacing *p);
// The profile of one session until its runtime is reset (null: the default).
void SetSessionPacing(const TunnelSession *ts, const TunnelPacing *p);
const TunnelPacing &PacingOf(const TunnelSession *ts);

}  // namespace qx

// The runtime of one tunnel session: everything the tunnel threads share
// about a session beyond the exported records, in one object with one lock.
//
// The exported TunnelSession / WireInfo records keep their plain layout
// (hosts read them through gAllP2PConn), so this object lives beside them,
// found by the address of the session's wire table (TunnelSession::WireMap;
// a stand-alone table in tests). A thread looks it up once (per pass, or
// once at its start) and works on it; the registry's own lock is taken only
// by that look-up.
//
// Lifetime, one rule: created on first use; SessionRuntimeReset empties it
// when a session of that record ends (its tunnel threads joined: the
// supervisor's and the device program's teardown); SessionRuntimeForget
// frees it, when nothing will use the record again (a device-side session
// record that goes away, a test's table). So the record may live anywhere
// and be reused or freed: nothing keeps a session at a fixed address.
//
// Shared words (each rule is here and only here):
//   mu                      - the session's one lock. Every wire table
//                             operation, exported or internal, runs wholly
//                             under it: scans, changes, socket closes and
//                             the log lines (wire_table.cpp).
//   entry[], pending, pacing, wake - guarded by mu.
//   WireInfo::bUsed         - atomic (std::atomic_ref). Set (release) only
//                             after Channel, MySkt, RemoteSkt and Addr are
//                             stored, cleared (release) only after MySkt is
//                             closed: a thread that loads 1 without the
//                             lock sees the entry's fields, and a freed
//                             entry's socket is already closed.
//   WireInfo's other fields - written under mu and only while bUsed is 0;
//                             other threads read them under mu (through the
//                             wire functions), never in place.
//   backlog                 - the command reader's alone (one reader per
//                             session); no lock. Emptied by the reset, and
//                             by the reader when it finds it was filled
//                             under another session handle.
//   TunnelSession::RunFlag  - see the run-flag rules in run_flag.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"
#include "thread_annotations.h"

namespace qx {

class TunnelPacing;

// The session's lock, visible to the thread-safety analysis.
class CAPABILITY("mutex") SessionMutex {
   public:
    void Lock() ACQUIRE() { m_.lock(); }
    void Unlock() RELEASE() { m_.unlock(); }

   private:
    std::mutex m_;
};

class SCOPED_CAPABILITY SessionLock {
   public:
    explicit SessionLock(SessionMutex &m) ACQUIRE(m) : m_(m) { m_.Lock(); }
    ~SessionLock() RELEASE() { m_.Unlock(); }
    SessionLock(const SessionLock &) = delete;
    SessionLock &operator=(const SessionLock &) = delete;

   private:
    SessionMutex &m_;
};

// One wire as a thread saw it (wire_table_internal.h): index, generation
// and the entry's fields then.
struct WireRef {
    int index = -1;       // entry index, 0..MAX_WIRE-1
    uint32_t gen = 0;     // the entry's generation when the hold was taken
    int32_t channel = 0;  // the entry's Channel, MySkt and RemoteSkt then
    int32_t mySkt = -1;
    int32_t remoteSkt = -1;
};

// Per wire table entry, beyond the exported record.
struct WireEntryState {
    uint32_t gen = 0;         // bumped by every insert into the entry
    int holds = 0;            // threads using the socket outside the lock
    bool closing = false;     // removed while held; freed by the last hold
    bool draining = false;    // the peer closed it; open until the reader's backlog is out
    bool unanswered = false;  // inserted by the responder, its answer not sent yet
};

// A socket announced with CMD_WIRE_OPEN and not answered yet.
struct PendingWire {
    int32_t skt;
    int32_t channel;
};

// Bytes queued by the command reader for one wire's local client.
struct QueuedDelivery {
    WireRef ref;               // the wire (index + generation) they are for
    std::vector<uint8_t> buf;  // buf[head..] not yet taken by the socket
    size_t head = 0;
    uint64_t lastProgress = 0;  // when the socket last took a byte
    bool peerClosed = false;    // the other end closed it: remove once empty
    size_t Size() const { return buf.size() - head; }
    void Clear() {
        buf.clear();
        buf.shrink_to_fit();
        head = 0;
        peerClosed = false;
    }
};

struct ReaderBacklog {
    int32_t session = 0;  // the session handle the queues were filled under
    QueuedDelivery wire[MAX_WIRE];
    uint64_t lastWireOpenMs = 0;  // when the last CMD_WIRE_OPEN was taken up (WireOpenGapMs)
};

// The listen backlog bounds what a local client can pile up; this bounds
// what one session keeps while its peer does not answer.
constexpr size_t kMaxPendingPerSession = 256;

struct SessionRuntime {
    explicit SessionRuntime(WireInfo *t) : table(t) {}
    WireInfo *const table;  // the session's wire table (MAX_WIRE entries)

    SessionMutex mu;
    WireEntryState entry[MAX_WIRE] GUARDED_BY(mu);
    std::vector<PendingWire> pending GUARDED_BY(mu);
    const TunnelPacing *pacing GUARDED_BY(mu) = nullptr;  // null: the process default
    // The device pump's wake-up, open while that pump runs: a change of the
    // table (an insert) signals it.
    qxp::WakeFd wake GUARDED_BY(mu);

    ReaderBacklog backlog;  // the command reader's alone
};

// The runtime of the session whose wire table is `table` (created on first
// use). Never null for a non-null table.
SessionRuntime &RuntimeOf(const WireInfo *table);
inline SessionRuntime &RuntimeOf(const TunnelSession *ts) {
    return RuntimeOf(ts->WireMap);
}

// The session of this record has ended and its tunnel threads have been
// joined: closes the sockets still announced and unanswered (their count is
// returned), empties the reader's backlog, drops the session's own pacing.
// The entries' generations are kept, so no reference taken before can name
// a wire of the next session.
int SessionRuntimeReset(const TunnelSession *ts);

// Frees the runtime of `table`. Only when no thread uses the table any more
// and none will before it is created afresh.
void SessionRuntimeForget(const WireInfo *table);

}  // namespace qx

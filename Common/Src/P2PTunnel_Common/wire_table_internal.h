// Internal interface of the wire table (wire_table.cpp) for the tunnel
// threads: holding an entry's socket outside the table lock without the
// socket being closed under the holder.
//
// A holder (the data pump waiting on a wire's socket, or the command reader
// writing to it) takes a hold with WireAcquire / WireAcquireBySocket, uses
// the socket outside the lock, and ends the hold with exactly one of
// WireRelease or WireRemoveHeld. While any hold is on an entry:
//   - its socket stays open: a WireInfo_Remove / WireInfo_Clean of the entry
//     logs as usual and returns, but only shuts the socket down (which wakes
//     a holder blocked on it) and marks the entry closing; the last hold to
//     end closes the socket and frees the entry;
//   - a closing entry is invisible to lookups, to WireInfo_Remove and to
//     further holds, and Insert cannot reuse it (its bUsed stays 1) until it
//     is freed, so its socket number cannot reach a newer wire meanwhile.
// Every entry has a generation, bumped by each insert into it, so a WireRef
// names one wire, never a later one that reuses the index or the socket.
//
// Each function takes the session's runtime (session_runtime.h), which a
// tunnel thread looks up once; the forms taking the wire table look it up on
// every call (for callers that hold no runtime, and tests).
#pragma once

#include <cstdint>

#include "P2PTunnel_Common/session_runtime.h"
#include "QX_P2PTunnelAgent.h"

namespace qx {

// Takes a hold on entry `index` if it is in use and not closing; fills out.
// A draining entry (see WireSetDraining) only with evenDraining.
bool WireAcquire(SessionRuntime &rt, int index, WireRef *out, bool evenDraining = false);
inline bool WireAcquire(WireInfo *table, int index, WireRef *out, bool evenDraining = false) {
    return table == nullptr ? false : WireAcquire(RuntimeOf(table), index, out, evenDraining);
}

// Takes a hold on the first in-use, not closing, not draining entry whose
// MySkt is skt.
bool WireAcquireBySocket(SessionRuntime &rt, int32_t skt, WireRef *out);
inline bool WireAcquireBySocket(WireInfo *table, int32_t skt, WireRef *out) {
    return table == nullptr ? false : WireAcquireBySocket(RuntimeOf(table), skt, out);
}

enum class WireReleased {
    Kept,          // the wire is still in use
    ClosedByOther  // another thread removed it during the hold; it is now closed and free
};

// Ends a hold. If the entry was removed during the hold and this was its last
// hold, closes the socket and frees the entry now.
WireReleased WireRelease(SessionRuntime &rt, const WireRef &ref);
inline WireReleased WireRelease(WireInfo *table, const WireRef &ref) {
    return table == nullptr ? WireReleased::ClosedByOther : WireRelease(RuntimeOf(table), ref);
}

// The holder's own removal of exactly the wire `ref` names, never a newer
// wire that reuses its index or its socket number. Logs as
// WireInfo_Remove(table, ref.mySkt, -1) does and writes its newline; the
// close is deferred while other threads hold the entry. Returns the index,
// or -1 (nothing logged) when that wire is already gone.
//   WireRemoveRef:  the caller holds no hold on it (it released ref).
//   WireRemoveHeld: the caller still holds ref; the hold ends with the call
//                   (no WireRelease after it). Use this form to send the
//                   CMD_WIRE_CLOSE that names ref.mySkt while holding, so the
//                   socket number cannot pass to a newer wire before the
//                   message is out. When the wire was removed by another
//                   thread during the hold, -1, and the deferred close is
//                   carried out if this was the last hold.
//   asPeerClose:    log it as the other end's close of ref.remoteSkt (as
//                   WireRemoveByRemote does), for a close that was deferred.
int WireRemoveRef(SessionRuntime &rt, const WireRef &ref, bool asPeerClose = false);
inline int WireRemoveRef(WireInfo *table, const WireRef &ref, bool asPeerClose = false) {
    return table == nullptr ? -1 : WireRemoveRef(RuntimeOf(table), ref, asPeerClose);
}
int WireRemoveHeld(SessionRuntime &rt, const WireRef &ref, bool asPeerClose = false);
inline int WireRemoveHeld(WireInfo *table, const WireRef &ref, bool asPeerClose = false) {
    return table == nullptr ? -1 : WireRemoveHeld(RuntimeOf(table), ref, asPeerClose);
}

// The other end's close of its socket remoteSkt: removes the in-use, not
// closing entry whose RemoteSkt is remoteSkt, preferring one on `channel`
// (the other end may have given the number to a newer wire on another
// channel already), with the logs of WireInfo_Remove(table, -1, remoteSkt).
// Index, or -1 when there is none. Draining entries are skipped.
int WireRemoveByRemote(SessionRuntime &rt, int32_t channel, int32_t remoteSkt);
inline int WireRemoveByRemote(WireInfo *table, int32_t channel, int32_t remoteSkt) {
    return table == nullptr ? -1 : WireRemoveByRemote(RuntimeOf(table), channel, remoteSkt);
}

// The responder's insert (CMD_WIRE_OPEN): as WireInfo_Insert, with its log
// line, but the entry is unanswered until WireAnswered: a plain WireAcquire
// (the pump) passes it by, so nothing read from the application goes to the
// requester before the answer that tells it the wire exists.
int32_t WireInsertUnanswered(SessionRuntime &rt, int32_t channel, int32_t mySkt, int32_t remoteSkt,
                             const st_SockAddr_In *addr);
// The answer for entry `index` is out: the pump may carry it (and is woken).
void WireAnswered(SessionRuntime &rt, int index);

// Removes the in-use, not closing, not draining entry on `channel` whose
// RemoteSkt is remoteSkt (only that channel), logged as the other end's
// close. Index, or -1 when there is none.
int WireRemoveStale(SessionRuntime &rt, int32_t channel, int32_t remoteSkt);

// The entry WireRemoveByRemote would remove, without removing or holding it.
bool WireFindByRemote(SessionRuntime &rt, int32_t channel, int32_t remoteSkt, WireRef *out);
inline bool WireFindByRemote(WireInfo *table, int32_t channel, int32_t remoteSkt, WireRef *out) {
    return table == nullptr ? false : WireFindByRemote(RuntimeOf(table), channel, remoteSkt, out);
}

// The other end closed wire `ref` while the command reader still has bytes
// for its local client: the entry stays in use (its socket open) until the
// reader has delivered them and removes it, but meanwhile it is invisible to
// WireRemoveByRemote / WireFindByRemote (the other end may reuse the socket
// number for a newer wire), to WireAcquireBySocket and to a plain
// WireAcquire (the pump carries nothing more for it). False when that wire
// is gone.
bool WireSetDraining(SessionRuntime &rt, const WireRef &ref);
inline bool WireSetDraining(WireInfo *table, const WireRef &ref) {
    return table == nullptr ? false : WireSetDraining(RuntimeOf(table), ref);
}

// True when skt is the MySkt of an in-use, not closing entry; *channelOut
// (if not null) gets that entry's Channel.
bool WireIsOwnSocket(SessionRuntime &rt, int32_t skt, int32_t *channelOut);
inline bool WireIsOwnSocket(WireInfo *table, int32_t skt, int32_t *channelOut) {
    return table == nullptr ? false : WireIsOwnSocket(RuntimeOf(table), skt, channelOut);
}

// Drops the table's runtime (SessionRuntimeForget). Only when no thread
// uses the table any more, e.g. a test's table going out of scope.
void WireTableForget(const WireInfo *table);

// For tests: the number of holds on entry index, and whether it is closing.
int WireHolds(SessionRuntime &rt, int index);
inline int WireHolds(WireInfo *table, int index) {
    return table == nullptr ? 0 : WireHolds(RuntimeOf(table), index);
}
bool WireIsClosing(SessionRuntime &rt, int index);
inline bool WireIsClosing(WireInfo *table, int index) {
    return table == nullptr ? false : WireIsClosing(RuntimeOf(table), index);
}

}  // namespace qx

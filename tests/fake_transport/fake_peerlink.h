// Scriptable in-process transport for tests. It exports the PeerLink_*
// functions of PeerLink_API.h, so a test program linked against it (before
// the agent library) drives the agent with it in place of the real
// transport. Everything here is a test fixture; it is not shipped.
//
// Sessions have per-channel byte queues in both directions:
//   inbound  - bytes the library reads (PeerLink_Read), fed by the test;
//   outbound - bytes the library wrote (PeerLink_Write), read by the test.
// Every PeerLink_* call is recorded with its arguments. A result can be
// injected for the next call(s) of any function. All functions here are
// thread-safe.
//
// The scripting functions (Feed, SetPartial, SetWriteBacklog, SetCheckResult,
// CloseRemote, Pair) also take a handle that has not been handed out yet:
// the script waits there and applies when AddSession/PeerLink_Connect hands
// out that handle, so a test can script session 1 before the library
// connects. Until then PeerLink_* calls on it return -10.
//
// Channels are taken as received (0..255); the fake does not refuse 8..255.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PeerLink_API.h"

namespace fakepl {

struct Call {
    std::string fn;        // "PeerLink_Read", ...
    int32_t session = 0;   // session argument (0 when the function has none)
    int32_t channel = -1;  // channel argument as received (0..255), -1 when none
    int64_t a = 0;         // Read: *size on entry; Write: length; Connect(ByServer): flag;
                           // Listen: timeout; Share_Bandwidth: on
    int64_t b = 0;         // Read: timeout; Connect(ByServer)/Listen/NetworkDetect(ByServer): port
    std::string text;      // Connect(ByServer)/Listen: did; Initialize: init text; QueryDID:
                           // name; NetworkDetectByServer: server text ("(null)" for null)
    int32_t result = 0;    // what the call returned
};

// Drops every session, script, hook, injection and record. Handles restart at 1.
// Reads blocked at that moment return -10; calls begun before the Reset are
// not recorded after it.
void Reset();

// A new open session; returns its handle (> 0).
int32_t AddSession();

// The next `times` calls of fn (e.g. "PeerLink_Read") return result at once,
// doing nothing else (a Read consumes nothing, *size set to 0).
void Inject(const std::string &fn, int32_t result, int times = 1);

// Results for the next PeerLink_Connect calls, in order. A value > 0 is
// turned into a new open session (the value itself is ignored and the new
// handle returned) when it is the special kNewSession; other values are
// returned as they are. With the queue empty, Connect opens a new session.
constexpr int32_t kNewSession = 0x7fffffff;
void QueueConnectResult(int32_t result);

// Called (without the fake's lock) by PeerLink_Connect when no queued result
// is left; its result is returned. Use AddSession() inside to open one.
void SetConnectHook(std::function<int32_t(const std::string &did, int8_t flag, uint16_t port)> h);

// Called (without the fake's lock) after every successful PeerLink_Write,
// with the bytes of that write.
void SetWriteHook(std::function<void(int32_t session, uint8_t ch, const std::string &bytes)> h);

// Bytes for the library to read on (session, ch). Each Feed is one segment.
void Feed(int32_t session, uint8_t ch, const void *data, size_t n);
inline void Feed(int32_t session, uint8_t ch, const std::string &s) {
    Feed(session, ch, s.data(), s.size());
}

// Partial mode: a Read returns 0 as soon as at least one byte is there, with
// at most one fed segment (or what is left of it). Off: a Read waits until
// *size bytes are there or its time-out passes (-1 no limit, 0 no wait); on
// time-out it returns -3 with *size = the bytes it took.
void SetPartial(int32_t session, uint8_t ch, bool on);

// Everything written on (session, ch) so far; Take also clears it.
std::string Written(int32_t session, uint8_t ch);
std::string TakeWritten(int32_t session, uint8_t ch);
// Waits until at least n bytes have been written on (session, ch) since the
// last Take. False on time-out.
bool WaitWritten(int32_t session, uint8_t ch, size_t n, int timeoutMs);

// writeSize reported by Check_Buffer for (session, ch) (default 0).
void SetWriteBacklog(int32_t session, uint8_t ch, uint32_t n);
// The next Check_Buffer on (session, ch) that asks for writeSize reports n,
// later ones the backlog set above again (a transport that has not yet sent
// the last write when it is asked).
void SetWriteBacklogOnce(int32_t session, uint8_t ch, uint32_t n);

// PeerLink_Check on this session returns r from now on (0 healthy).
void SetCheckResult(int32_t session, int32_t r);

// The remote end goes away: reads fail with code once the buffered bytes are
// read, writes and Check fail with code at once, blocked reads wake. A read
// that took some bytes before the queue ran dry returns 0 with those bytes;
// the next one fails with code. Check_Buffer still reports readSize and
// returns code.
void CloseRemote(int32_t session, int32_t code = -12);

// Joins two sessions back to back: what one writes on a channel the other
// reads on the same channel (as one segment per write; nothing goes to the
// writer's outbound queue, so Written() stays empty). Check_Buffer's
// writeSize stays as set. PeerLink_Close/ForceClose of one end is seen by the
// other as CloseRemote(other, -12).
void Pair(int32_t a, int32_t b);

// True while the session is open (not closed with PeerLink_Close/ForceClose).
bool IsOpen(int32_t session);

// The record of calls, in the order they returned (a blocked Read appears
// when it returns).
std::vector<Call> Calls();
std::vector<Call> CallsOf(const std::string &fn);
size_t CountCalls(const std::string &fn);
// Waits until fn has been called at least count times. False on time-out.
bool WaitCalls(const std::string &fn, size_t count, int timeoutMs);
void ClearCalls();

// Waits until at least count PeerLink_Read calls are blocked waiting for
// bytes on (session, ch). False on time-out. Lets a test act on a blocked
// reader without sleeping.
bool WaitReaders(int32_t session, uint8_t ch, int count, int timeoutMs);

// Off: calls are no longer recorded (counts stay as they were), for long
// runs such as throughput measurements. On by default and after Reset.
void SetRecording(bool on);

// All the Wait* helpers here treat a negative timeoutMs as 0: nothing in the
// fake waits without an end except a PeerLink_Read with time-out -1.

// Result of PeerLink_GetAPIVersion (default 0x01020304).
void SetAPIVersion(uint32_t v);

}  // namespace fakepl

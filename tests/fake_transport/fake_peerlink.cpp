// Scriptable in-process transport for tests; see fake_peerlink.h.
//
// DESIGN: one mutex (State::mu) guards every piece of the fake's state, and
// one condition variable (State::cv), notified on every change, serves every
// wait: blocked reads, WaitWritten, WaitCalls, WaitReaders. Hooks are copied
// under the lock and run after it is released, so they may call back into
// the fake. Reset bumps State::epoch: a wait that wakes in a later epoch
// returns -10 at once without touching the dropped state, and a call begun in
// an earlier epoch is not recorded. Session entries are only ever erased by
// Reset, so a waiter that wakes in the same epoch finds its entry again.
// State is never destroyed, so detached threads still calling at exit are
// safe.
#include "fake_peerlink.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace {

constexpr uint16_t kFamilyIPv4 = 2;  // st_PeerLink_SockAddr's family for IPv4

using Clock = std::chrono::steady_clock;
using ConnectHook = std::function<int32_t(const std::string &, int8_t, uint16_t)>;
using WriteHook = std::function<void(int32_t, uint8_t, const std::string &)>;

// One channel of a session. No segment in the queue is ever empty, because Feed and PeerLink_Write
// both skip zero bytes, and inBytes must change with each push and each take: PeerLink_Wait and
// PeerLink_Check_Buffer rely on it without looking at the segments.
struct Chan {
    std::deque<std::string> in;  // fed segments; the front is consumed from frontOff
    size_t frontOff = 0;
    size_t inBytes = 0;  // unread bytes over all segments
    std::string out;     // written since the last Take
    // When set, PeerLink_Read returns as soon as it has some bytes, taking them from a single
    // segment, instead of waiting until the buffer is full.
    bool partial = false;
    // The unsent bytes to report for this channel. It is a scripted number: writes don't raise it
    // and nothing drains it.
    uint32_t backlog = 0;
    std::optional<uint32_t> backlogOnce;  // reported by the next writeSize ask only
    int readers = 0;                      // PeerLink_Read calls blocked here
};

struct Session {
    bool created = false;  // handed out by AddSession/Connect (else only scripted)
    bool open = false;
    // The other side is gone but the handle is still open here: unread data can still be read,
    // while writes return remoteCode.
    bool remoteClosed = false;
    int32_t remoteCode = 0;
    // When not 0, PeerLink_Check returns this in place of the session's real state.
    int32_t checkResult = 0;
    // Handle of the paired session, 0 for none. Handles start at 1, so 0 can't be one of them.
    int32_t peer = 0;
    std::string did;
    Clock::time_point since{};
    // References into a std::map stay valid when other entries are added, so functions here may
    // hold one Chan or Session while making another.
    std::map<uint8_t, Chan> ch;
};

struct Injection {
    int32_t result;
    // How many more calls get this result before the next entry in the queue takes over.
    int left;
};

struct State {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t epoch = 0;
    int32_t next = 1;
    std::map<int32_t, Session> sessions;
    // Results to return instead of the normal behaviour, by function name, used in the order they
    // were injected.
    std::map<std::string, std::deque<Injection>> inject;
    std::deque<int32_t> connectQueue;
    ConnectHook connectHook;
    WriteHook writeHook;
    std::vector<fakepl::Call> calls;
    // Calls per name, kept in step with calls so that WaitCalls and CountCalls needn't scan the
    // list.
    std::map<std::string, size_t> counts;
    bool recording = true;
    uint32_t apiVersion = 0x01020304;
};

State &St() {
    static State *s = new State;  // never destroyed (see DESIGN)
    return *s;
}

std::string Text(const char *p) {
    return p ? std::string(p) : std::string("(null)");
}

// Entry for a handle, created (unhanded-out) when missing. Lock held.
Session &Slot(State &st, int32_t h) {
    // The map's operator[] makes the entry with created = false. A test can thus script a handle
    // before it is handed out, and the transport functions still treat it as unknown.
    return st.sessions[h];
}

// The session if it was handed out and is not closed. Lock held.
Session *Live(State &st, int32_t h) {
    auto it = st.sessions.find(h);
    // Tests created and open apart, since an entry that was only scripted and one that was closed
    // both remain in the map.
    if (it == st.sessions.end() || !it->second.created || !it->second.open) return nullptr;
    return &it->second;
}

int32_t NewSession(State &st, const std::string &did) {
    const int32_t h = st.next++;
    // Finds the entry again if the handle was scripted beforehand, and keeps what was set. After
    // Reset, Feed on handle 1 followed by AddSession gives session 1 with those bytes waiting.
    Session &s = Slot(st, h);
    s.created = true;
    s.open = true;
    s.did = did;
    s.since = Clock::now();
    st.cv.notify_all();
    return h;
}

// Lock held. After Inject("PeerLink_Write", -5, 2) the next two writes get -5 and the third
// behaves normally. Used-up entries leave an empty queue in the map, hence the second test.
std::optional<int32_t> TakeInjected(State &st, const std::string &fn) {
    auto it = st.inject.find(fn);
    if (it == st.inject.end() || it->second.empty()) return std::nullopt;
    Injection &j = it->second.front();
    const int32_t r = j.result;
    if (--j.left <= 0) it->second.pop_front();
    return r;
}

// Lock held. Callers that let go of the lock pass the epoch in which their call began; the others
// pass the current one. Waiters in WaitCalls are woken from here.
void Record(State &st, uint64_t epoch, fakepl::Call c) {
    if (epoch != st.epoch || !st.recording) return;
    // The name must be read before the move on the next line empties c.
    ++st.counts[c.fn];
    st.calls.push_back(std::move(c));
    st.cv.notify_all();
}

// Moves up to max unread bytes to dst; with oneSegment, stops at the end of
// the front segment. Lock held.
size_t TakeBytes(Chan &ch, char *dst, size_t max, bool oneSegment) {
    size_t got = 0;
    while (got < max && !ch.in.empty()) {
        std::string &seg = ch.in.front();
        // Takes what is left of the front segment or what still fits, whichever is less. With
        // "abc" and "de" queued and max 4, the first turn takes 3 and the second takes 1, leaving
        // frontOff 1 and inBytes 1.
        const size_t n = std::min(max - got, seg.size() - ch.frontOff);
        std::memcpy(dst + got, seg.data() + ch.frontOff, n);
        got += n;
        ch.frontOff += n;
        ch.inBytes -= n;
        if (ch.frontOff == seg.size()) {
            ch.in.pop_front();
            ch.frontOff = 0;
        }
        // Stops after one turn even if the buffer has room, so segment borders stay visible to a
        // partial reader.
        if (oneSegment) break;
    }
    return got;
}

Clock::time_point DeadlineFor(int timeoutMs) {
    // A negative time counts as 0 here. PeerLink_Read and PeerLink_Wait, where negative means no
    // limit, test for it themselves and don't use the deadline then.
    return Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
}

// No exception crosses the C ABI.
template <class F>
int32_t NoThrow(F f) noexcept {
    // Also covers what a test's hook throws, since the hooks run inside f.
    try {
        return f();
    } catch (...) {
        return PEERLINK_ERR_NO_RESOURCES;
    }
}

// A function with no behaviour of its own: records itself and returns 0, or
// the injected result (fill is then skipped).
template <class Fill>
int32_t Plain(fakepl::Call c, Fill fill) {
    // The lock is held while fill runs, and the mutex isn't recursive, so fill must not call back
    // into the fake. It may only write the caller's output arguments.
    State &st = St();
    std::lock_guard lk(st.mu);
    if (auto inj = TakeInjected(st, c.fn)) {
        c.result = *inj;
    } else {
        fill();
        c.result = 0;
    }
    // The lock was never released, so the current epoch is the one the call began in. Record gets
    // a copy, which leaves c.result usable below.
    Record(st, st.epoch, c);
    return c.result;
}
int32_t Plain(fakepl::Call c) {
    return Plain(std::move(c), [] {});
}

// Fills the record and takes no lock. Channel -1 marks a call that has no channel; what a and b
// hold depends on the function.
fakepl::Call MakeCall(const char *fn, int32_t session = 0, int32_t channel = -1, int64_t a = 0,
                      int64_t b = 0, std::string text = {}) {
    fakepl::Call c;
    c.fn = fn;
    c.session = session;
    c.channel = channel;
    c.a = a;
    c.b = b;
    c.text = std::move(text);
    return c;
}

void FillAddr(st_PeerLink_SockAddr &a, uint32_t hostAddr, uint16_t hostPort) {
    std::memset(&a, 0, sizeof a);
    a.sin_family = kFamilyIPv4;
    // Takes host-order numbers and splits them by shifting: 0x7f000001 becomes 127, 0, 0, 1, and
    // port 32100 (0x7D64) becomes 7D 64.
    const uint8_t addr[4] = {uint8_t(hostAddr >> 24), uint8_t(hostAddr >> 16),
                             uint8_t(hostAddr >> 8), uint8_t(hostAddr)};
    const uint8_t port[2] = {uint8_t(hostPort >> 8), uint8_t(hostPort)};
    std::memcpy(&a.sin_addr, addr, 4);  // network byte order whatever the host's
    std::memcpy(&a.sin_port, port, 2);
}

}  // namespace

// ---- scripting interface ----------------------------------------------------

namespace fakepl {

void Reset() {
    State &st = St();
    // Declared outside the locked block so that the old hooks outlive the lock. A captured object
    // whose destructor called the fake would otherwise deadlock.
    ConnectHook oldConnect;
    WriteHook oldWrite;
    {
        std::lock_guard lk(st.mu);
        ++st.epoch;
        st.next = 1;
        st.sessions.clear();
        st.inject.clear();
        st.connectQueue.clear();
        oldConnect = std::move(st.connectHook);
        oldWrite = std::move(st.writeHook);
        // A moved-from std::function may hold anything, so both hooks are cleared explicitly;
        // PeerLink_Connect decides by whether one is set.
        st.connectHook = nullptr;
        st.writeHook = nullptr;
        st.calls.clear();
        st.counts.clear();
        st.recording = true;
        st.apiVersion = 0x01020304;
        // Wakes blocked reads and waits so they can see the new epoch and return.
        st.cv.notify_all();
    }
    // The old hooks' captures are destroyed here, outside the lock.
}

int32_t AddSession() {
    State &st = St();
    std::lock_guard lk(st.mu);
    // The session has no DID yet. If a connect hook returns this handle later, PeerLink_Connect
    // fills in the DID that was asked for.
    return NewSession(st, std::string());
}

void Inject(const std::string &fn, int32_t result, int times) {
    // An entry with no uses left would still be handed out once, because TakeInjected counts down
    // after taking the result.
    if (times <= 0) return;
    State &st = St();
    std::lock_guard lk(st.mu);
    st.inject[fn].push_back({result, times});
}

void QueueConnectResult(int32_t result) {
    State &st = St();
    std::lock_guard lk(st.mu);
    // Each entry serves one connect: kNewSession makes a session, and any other value is returned
    // as it stands. Injected results go before this queue.
    st.connectQueue.push_back(result);
}

void SetConnectHook(ConnectHook h) {
    State &st = St();
    std::lock_guard lk(st.mu);
    // After the swap h holds the old hook. It is destroyed with the parameter, after lk has
    // released the mutex.
    std::swap(st.connectHook, h);
}

void SetWriteHook(WriteHook h) {
    State &st = St();
    std::lock_guard lk(st.mu);
    std::swap(st.writeHook, h);
}

void Feed(int32_t session, uint8_t ch, const void *data, size_t n) {
    // Nothing is queued for an empty feed, which keeps the rule that a segment has at least one
    // byte.
    if (n == 0 || data == nullptr) return;
    State &st = St();
    std::lock_guard lk(st.mu);
    Chan &c = Slot(st, session).ch[ch];
    // Each call makes a segment of its own, so the split into calls decides what successive
    // partial reads return.
    c.in.emplace_back(static_cast<const char *>(data), n);
    c.inBytes += n;
    st.cv.notify_all();
}

void SetPartial(int32_t session, uint8_t ch, bool on) {
    State &st = St();
    std::lock_guard lk(st.mu);
    Slot(st, session).ch[ch].partial = on;
    // A read that is already blocked with some bytes in hand wakes here and returns them once the
    // mode is on.
    st.cv.notify_all();
}

std::string Written(int32_t session, uint8_t ch) {
    State &st = St();
    std::lock_guard lk(st.mu);
    // Looks the entry up instead of using Slot, so that asking about an unknown handle doesn't
    // create it.
    auto it = st.sessions.find(session);
    if (it == st.sessions.end()) return {};
    auto c = it->second.ch.find(ch);
    return c == it->second.ch.end() ? std::string() : c->second.out;
}

std::string TakeWritten(int32_t session, uint8_t ch) {
    State &st = St();
    std::lock_guard lk(st.mu);
    auto it = st.sessions.find(session);
    if (it == st.sessions.end()) return {};
    auto c = it->second.ch.find(ch);
    // Returns the bytes and leaves the channel empty, so the next call sees only later writes.
    return c == it->second.ch.end() ? std::string() : std::exchange(c->second.out, std::string());
}

bool WaitWritten(int32_t session, uint8_t ch, size_t n, int timeoutMs) {
    State &st = St();
    std::unique_lock lk(st.mu);
    // Counts all bytes since the last TakeWritten, not since this wait began, so it returns at
    // once if n bytes are already there.
    return st.cv.wait_until(lk, DeadlineFor(timeoutMs), [&] {
        auto it = st.sessions.find(session);
        if (it == st.sessions.end()) return false;
        auto c = it->second.ch.find(ch);
        return c != it->second.ch.end() && c->second.out.size() >= n;
    });
}

void SetWriteBacklog(int32_t session, uint8_t ch, uint32_t n) {
    State &st = St();
    std::lock_guard lk(st.mu);
    Slot(st, session).ch[ch].backlog = n;
}

void SetWriteBacklogOnce(int32_t session, uint8_t ch, uint32_t n) {
    State &st = St();
    std::lock_guard lk(st.mu);
    // Goes before the lasting backlog for one PeerLink_Check_Buffer call that asks for writeSize.
    // PeerLink_Wait looks at the lasting value only.
    Slot(st, session).ch[ch].backlogOnce = n;
}

void SetCheckResult(int32_t session, int32_t r) {
    State &st = St();
    std::lock_guard lk(st.mu);
    Slot(st, session).checkResult = r;
}

void CloseRemote(int32_t session, int32_t code) {
    State &st = St();
    std::lock_guard lk(st.mu);
    // The session stays open on this side: blocked readers wake, take what is unread, and get the
    // code after that.
    Session &s = Slot(st, session);
    s.remoteClosed = true;
    s.remoteCode = code;
    st.cv.notify_all();
}

void Pair(int32_t a, int32_t b) {
    State &st = St();
    std::lock_guard lk(st.mu);
    // From here on a write to one session becomes readable on the other and no longer shows up in
    // Written. Bytes written before the pairing stay where they are.
    Slot(st, a).peer = b;
    Slot(st, b).peer = a;
}

bool IsOpen(int32_t session) {
    State &st = St();
    std::lock_guard lk(st.mu);
    // Stays true after CloseRemote or the peer's close; only a close on this handle ends it.
    return Live(st, session) != nullptr;
}

std::vector<Call> Calls() {
    State &st = St();
    std::lock_guard lk(st.mu);
    return st.calls;
}

std::vector<Call> CallsOf(const std::string &fn) {
    State &st = St();
    std::lock_guard lk(st.mu);
    std::vector<Call> out;
    for (const Call &c : st.calls)
        if (c.fn == fn) out.push_back(c);
    return out;
}

size_t CountCalls(const std::string &fn) {
    State &st = St();
    std::lock_guard lk(st.mu);
    auto it = st.counts.find(fn);
    return it == st.counts.end() ? 0 : it->second;
}

bool WaitCalls(const std::string &fn, size_t count, int timeoutMs) {
    State &st = St();
    std::unique_lock lk(st.mu);
    // The count is the total since the last ClearCalls or Reset. Calls made before the wait count
    // towards it.
    return st.cv.wait_until(lk, DeadlineFor(timeoutMs), [&] {
        auto it = st.counts.find(fn);
        return it != st.counts.end() && it->second >= count;
    });
}

void ClearCalls() {
    State &st = St();
    std::lock_guard lk(st.mu);
    st.calls.clear();
    st.counts.clear();
}

bool WaitReaders(int32_t session, uint8_t ch, int count, int timeoutMs) {
    State &st = St();
    std::unique_lock lk(st.mu);
    // Lets a test make sure that a reader is really blocked before it feeds or closes. A read that
    // finds its data at once never shows here.
    return st.cv.wait_until(lk, DeadlineFor(timeoutMs), [&] {
        auto it = st.sessions.find(session);
        if (it == st.sessions.end()) return false;
        auto c = it->second.ch.find(ch);
        return c != it->second.ch.end() && c->second.readers >= count;
    });
}

void SetRecording(bool on) {
    State &st = St();
    std::lock_guard lk(st.mu);
    // While off, calls enter neither the list nor the counts, so WaitCalls makes no progress.
    st.recording = on;
}

void SetAPIVersion(uint32_t v) {
    State &st = St();
    std::lock_guard lk(st.mu);
    st.apiVersion = v;
}

}  // namespace fakepl

// ---- the transport's functions ------------------------------------------------

extern "C" {

PEERLINK_API uint32_t PeerLink_GetAPIVersion(void) {
    return static_cast<uint32_t>(NoThrow([] {
        State &st = St();
        std::lock_guard lk(st.mu);
        fakepl::Call c = MakeCall("PeerLink_GetAPIVersion");
        auto inj = TakeInjected(st, c.fn);
        // The version travels as int32_t because NoThrow returns that. Casting there and back
        // keeps all 32 bits.
        c.result = inj ? *inj : static_cast<int32_t>(st.apiVersion);
        Record(st, st.epoch, c);
        return c.result;
    }));
}

PEERLINK_API int32_t PeerLink_Initialize(const char *initString) {
    return NoThrow(
        [&] { return Plain(MakeCall("PeerLink_Initialize", 0, -1, 0, 0, Text(initString))); });
}

PEERLINK_API int32_t PeerLink_DeInitialize(void) {
    return NoThrow([] { return Plain(MakeCall("PeerLink_DeInitialize")); });
}

PEERLINK_API int32_t PeerLink_NetworkDetect(st_PeerLink_NetInfo *netInfo, uint16_t port) {
    return NoThrow([&] {
        return Plain(MakeCall("PeerLink_NetworkDetect", 0, -1, 0, port), [&] {
            if (netInfo) std::memset(netInfo, 0, sizeof *netInfo);
        });
    });
}

PEERLINK_API int32_t PeerLink_NetworkDetectByServer(st_PeerLink_NetInfo *netInfo, uint16_t port,
                                                    const char *serverString) {
    return NoThrow([&] {
        return Plain(MakeCall("PeerLink_NetworkDetectByServer", 0, -1, 0, port, Text(serverString)),
                     [&] {
                         if (netInfo) std::memset(netInfo, 0, sizeof *netInfo);
                     });
    });
}

PEERLINK_API int32_t PeerLink_QueryDID(const char *name, char *did, int32_t didSize) {
    return NoThrow([&] {
        return Plain(MakeCall("PeerLink_QueryDID", 0, -1, didSize, 0, Text(name)), [&] {
            // An unknown name gives an empty DID and result 0; the size test keeps the terminator
            // inside the caller's buffer.
            if (did && didSize > 0) did[0] = '\0';
        });
    });
}

PEERLINK_API int32_t PeerLink_Share_Bandwidth(int8_t on) {
    return NoThrow([&] { return Plain(MakeCall("PeerLink_Share_Bandwidth", 0, -1, on)); });
}

PEERLINK_API int32_t PeerLink_Listen(const char *did, uint32_t timeoutSec, uint16_t port,
                                     int8_t flag, const char *licence) {
    (void)flag;
    (void)licence;
    return NoThrow(
        [&] { return Plain(MakeCall("PeerLink_Listen", 0, -1, timeoutSec, port, Text(did))); });
}

PEERLINK_API int32_t PeerLink_Listen_Break(void) {
    return NoThrow([] { return Plain(MakeCall("PeerLink_Listen_Break")); });
}

PEERLINK_API int32_t PeerLink_LoginStatus_Check(int8_t *status) {
    return NoThrow([&] {
        return Plain(MakeCall("PeerLink_LoginStatus_Check"), [&] {
            if (status) *status = 0;
        });
    });
}

PEERLINK_API int32_t PeerLink_Connect(const char *did, int8_t flag, uint16_t port) {
    // The result is chosen in a fixed order: an injected one, then the queue, then the hook, and a
    // new session if no hook is set.
    return NoThrow([&] {
        State &st = St();
        fakepl::Call c = MakeCall("PeerLink_Connect", 0, -1, flag, port, Text(did));
        ConnectHook hook;
        uint64_t epoch;
        {
            std::lock_guard lk(st.mu);
            // Remembered because the lock is let go for the hook, during which Reset may run.
            epoch = st.epoch;
            std::optional<int32_t> r = TakeInjected(st, c.fn);
            if (!r && !st.connectQueue.empty()) {
                r = st.connectQueue.front();
                st.connectQueue.pop_front();
                if (*r == fakepl::kNewSession) r = NewSession(st, c.text);
            }
            if (!r && !st.connectHook) r = NewSession(st, c.text);
            if (r) {
                c.result = *r;
                Record(st, epoch, c);
                return c.result;
            }
            // Copied so that SetConnectHook or Reset can replace the stored hook while this one
            // runs.
            hook = st.connectHook;
        }
        // Runs without the lock, so the hook may block or call AddSession, Feed and the like.
        int32_t r = hook(c.text, flag, port);
        std::lock_guard lk(st.mu);
        // If Reset ran meanwhile, no session is added and no DID is set in the new state, and
        // Record drops the call as well.
        if (epoch == st.epoch) {
            if (r == fakepl::kNewSession) {
                r = NewSession(st, c.text);
            } else if (r > 0) {
                auto it = st.sessions.find(r);
                // The hook returned a handle it had made itself. It gets the DID only if it has
                // none, so reusing a handle keeps the first one.
                if (it != st.sessions.end() && it->second.did.empty()) it->second.did = c.text;
            }
        }
        c.result = r;
        Record(st, epoch, c);
        return r;
    });
}

PEERLINK_API int32_t PeerLink_ConnectByServer(const char *did, int8_t flag, uint16_t port,
                                              const char *serverString) {
    (void)serverString;
    return NoThrow(
        [&] { return Plain(MakeCall("PeerLink_ConnectByServer", 0, -1, flag, port, Text(did))); });
}

PEERLINK_API int32_t PeerLink_Connect_Break(void) {
    return NoThrow([] { return Plain(MakeCall("PeerLink_Connect_Break")); });
}

PEERLINK_API int32_t PeerLink_Check(int32_t session, st_PeerLink_SessionInfo *info) {
    return NoThrow([&] {
        State &st = St();
        std::lock_guard lk(st.mu);
        fakepl::Call c = MakeCall("PeerLink_Check", session);
        if (auto inj = TakeInjected(st, c.fn)) {
            c.result = *inj;
        } else if (Session *s = Live(st, session)) {
            if (info) {
                // Besides clearing unset fields, this leaves a zero in the last byte of DID.
                // strncpy below copies at most one byte less than the array and adds no terminator
                // to a DID that fills it.
                std::memset(info, 0, sizeof *info);
                // Differs from the handle on purpose of the number alone: session 1 reports socket
                // 101, so a mix-up of the two shows.
                info->Skt = 100 + session;
                FillAddr(info->RemoteAddr, 0x7f000001, 32100);
                FillAddr(info->MyLocalAddr, 0x7f000001, 32101);
                FillAddr(info->MyWanAddr, 0x7f000001, 32101);
                info->ConnectTime = static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s->since)
                        .count());
                std::strncpy(info->DID, s->did.c_str(), sizeof info->DID - 1);
                info->bCorD = 0;
                info->bMode = 0;
            }
            // A scripted result wins, then the remote side's code, then 0. The info has been
            // filled in by now whichever applies.
            c.result = s->checkResult != 0 ? s->checkResult : (s->remoteClosed ? s->remoteCode : 0);
        } else {
            c.result = PEERLINK_ERR_INVALID_SESSION;
        }
        Record(st, st.epoch, c);
        return c.result;
    });
}

// Both close functions end here and differ only in the name they are recorded and injected under.
// A second close of the same handle returns the invalid-session code.
static int32_t CloseSession(const char *fn, int32_t session) {
    return NoThrow([&] {
        State &st = St();
        std::lock_guard lk(st.mu);
        fakepl::Call c = MakeCall(fn, session);
        if (auto inj = TakeInjected(st, c.fn)) {
            c.result = *inj;
        } else if (Session *s = Live(st, session)) {
            // The entry stays in the map, so a test can still look at Written after the close.
            s->open = false;
            if (s->peer != 0) {
                Session &p = Slot(st, s->peer);
                // The first reason for the end is kept: a code set earlier by CloseRemote isn't
                // overwritten.
                if (!p.remoteClosed) {
                    p.remoteClosed = true;
                    p.remoteCode = PEERLINK_ERR_FINAL;
                }
            }
            // Wakes reads blocked on this session, which then fail, and on the peer, which first
            // hand over what they have.
            st.cv.notify_all();
            c.result = 0;
        } else {
            c.result = PEERLINK_ERR_INVALID_SESSION;
        }
        Record(st, st.epoch, c);
        return c.result;
    });
}

PEERLINK_API int32_t PeerLink_Close(int32_t session) {
    return CloseSession("PeerLink_Close", session);
}

PEERLINK_API int32_t PeerLink_ForceClose(int32_t session) {
    return CloseSession("PeerLink_ForceClose", session);
}

PEERLINK_API int32_t PeerLink_Write(int32_t session, uint8_t channel, const char *buffer,
                                    int32_t length) {
    return NoThrow([&] {
        State &st = St();
        WriteHook hook;
        std::string bytes;
        {
            std::lock_guard lk(st.mu);
            fakepl::Call c = MakeCall("PeerLink_Write", session, channel, length);
            Session *s = nullptr;
            // An injected result comes before the argument and session checks and stores nothing,
            // so a test can fail a write on any handle.
            if (auto inj = TakeInjected(st, c.fn)) {
                c.result = *inj;
            } else if (length < 0 || (length > 0 && buffer == nullptr)) {
                c.result = PEERLINK_ERR_INVALID_ARG;
            } else if ((s = Live(st, session)) == nullptr) {
                c.result = PEERLINK_ERR_INVALID_SESSION;
            } else if (s->remoteClosed) {
                c.result = s->remoteCode;
            } else {
                // The whole buffer goes in under the lock: writes never interleave.
                if (s->peer != 0) {
                    Chan &in = Slot(st, s->peer).ch[channel];
                    // A zero-length write succeeds but queues nothing, since an empty segment
                    // would break the rule for Chan.
                    if (length > 0) {
                        in.in.emplace_back(buffer, static_cast<size_t>(length));
                        in.inBytes += static_cast<size_t>(length);
                    }
                } else {
                    s->ch[channel].out.append(buffer, static_cast<size_t>(length));
                }
                c.result = length;
                // The hook is copied only on success. An empty hook afterwards therefore covers
                // both a failed write and a fake without a hook.
                hook = st.writeHook;
                // A copy of the bytes, made only when a hook will want them.
                if (hook) bytes.assign(buffer, static_cast<size_t>(length));
                st.cv.notify_all();
            }
            Record(st, st.epoch, c);
            if (!hook) return c.result;
        }
        // Runs on the writer's thread after the bytes are stored and the call is recorded, with
        // the lock released. The hook can thus answer at once with Feed or another write.
        hook(session, channel, bytes);
        return length;
    });
}

PEERLINK_API int32_t PeerLink_Read(int32_t session, uint8_t channel, char *buffer, int32_t *size,
                                   int32_t timeoutMs) {
    return NoThrow([&] {
        State &st = St();
        std::unique_lock lk(st.mu);
        // Kept for the whole call, since each wait below lets go of the lock.
        const uint64_t epoch = st.epoch;
        fakepl::Call c = MakeCall("PeerLink_Read", session, channel, size ? *size : 0, timeoutMs);
        size_t got = 0;
        // Every way out goes through here, so size reports the bytes really taken. After a
        // time-out these may be more than 0: they have left the queue and belong to the caller.
        auto finish = [&](int32_t r) {
            if (size) *size = static_cast<int32_t>(got);
            c.result = r;
            Record(st, epoch, c);
            return r;
        };
        if (auto inj = TakeInjected(st, c.fn)) return finish(*inj);
        if (size == nullptr) return finish(PEERLINK_ERR_INVALID_ARG);
        // Asking for nothing succeeds before the session is looked at, so it gives 0 even on an
        // unknown handle.
        if (*size <= 0) return finish(0);
        if (buffer == nullptr) return finish(PEERLINK_ERR_INVALID_ARG);
        const size_t want = static_cast<size_t>(*size);
        const Clock::time_point deadline = DeadlineFor(timeoutMs);
        bool waiting = false;  // counted in Chan::readers
        for (;;) {
            // Comes first in each turn: after a Reset the session and its reader count are gone,
            // and the same handle may already name a new session.
            if (st.epoch != epoch) return finish(PEERLINK_ERR_INVALID_SESSION);
            auto it = st.sessions.find(session);
            if (it == st.sessions.end() || !it->second.created)
                return finish(PEERLINK_ERR_INVALID_SESSION);
            Session &s = it->second;
            // Looked up again in every turn rather than held across the wait.
            Chan &ch = s.ch[channel];
            if (waiting) {
                // Takes back the count from before the wait, on the entry just looked up, before
                // any return below can skip it.
                --ch.readers;
                waiting = false;
            }
            // A close on this side ends the read even if data is queued, unlike a close by the
            // remote side.
            if (!s.open) return finish(PEERLINK_ERR_INVALID_SESSION);
            if (ch.partial && got == 0)
                got = TakeBytes(ch, buffer, want, true);
            else
                got += TakeBytes(ch, buffer + got, want - got, false);
            // In the normal mode a read of 10 bytes fed as 4 and then 6 blocks after the first 4
            // and returns 0 with all 10. In partial mode it returns the 4.
            if (got == want || (ch.partial && got > 0)) return finish(0);
            // What was taken before the remote side closed is returned as a success with a short
            // size; the next read, finding nothing, gets the code.
            if (s.remoteClosed) return finish(got > 0 ? 0 : s.remoteCode);
            // Checked after the take, so a time-out of 0 still delivers what is already queued.
            if (timeoutMs >= 0 && Clock::now() >= deadline) return finish(PEERLINK_ERR_TIME_OUT);
            ++ch.readers;
            waiting = true;
            st.cv.notify_all();  // for WaitReaders
            if (timeoutMs < 0)
                st.cv.wait(lk);
            else
                st.cv.wait_until(lk, deadline);
        }
    });
}

PEERLINK_API int32_t PeerLink_Check_Buffer(int32_t session, uint8_t channel, uint32_t *writeSize,
                                           uint32_t *readSize) {
    return NoThrow([&] {
        State &st = St();
        std::lock_guard lk(st.mu);
        fakepl::Call c = MakeCall("PeerLink_Check_Buffer", session, channel);
        if (auto inj = TakeInjected(st, c.fn)) {
            c.result = *inj;
        } else if (Session *s = Live(st, session)) {
            Chan &ch = s->ch[channel];
            // Both sizes are filled in even after the remote side has closed; the result then
            // carries its code.
            if (readSize) *readSize = static_cast<uint32_t>(ch.inBytes);
            if (writeSize) {
                *writeSize = ch.backlogOnce.value_or(ch.backlog);
                // Used up only here, so a call that passes no writeSize leaves the one-time value
                // for the next.
                ch.backlogOnce.reset();
            }
            c.result = s->remoteClosed ? s->remoteCode : 0;
        } else {
            c.result = PEERLINK_ERR_INVALID_SESSION;
        }
        Record(st, st.epoch, c);
        return c.result;
    });
}

// The device side's wait on several channels: the fake's one condition
// variable is notified on every change, so this waits on it with the masks'
// condition. Recorded with a = readMask | writeMask << 8, b = the time-out.
PEERLINK_API int32_t PeerLink_Wait(int32_t session, uint8_t readMask, uint8_t writeMask,
                                   uint32_t writeLimit, int32_t timeoutMs, uint16_t *ready) {
    return NoThrow([&] {
        State &st = St();
        std::unique_lock lk(st.mu);
        const uint64_t epoch = st.epoch;
        fakepl::Call c =
            MakeCall("PeerLink_Wait", session, -1, readMask | (writeMask << 8), timeoutMs);
        // Cleared before anything can fail, so the caller never sees old bits after an error or a
        // time-out.
        if (ready) *ready = 0;
        auto finish = [&](int32_t r) {
            c.result = r;
            Record(st, epoch, c);
            return r;
        };
        if (auto inj = TakeInjected(st, c.fn)) return finish(*inj);
        if (readMask == 0 && writeMask == 0) return finish(PEERLINK_ERR_INVALID_ARG);
        const Clock::time_point deadline = DeadlineFor(timeoutMs);
        for (;;) {
            if (st.epoch != epoch) return finish(PEERLINK_ERR_INVALID_SESSION);
            // Looked up afresh after each wait, because the session may have been closed
            // meanwhile.
            Session *s = Live(st, session);
            if (s == nullptr) return finish(PEERLINK_ERR_INVALID_SESSION);
            uint16_t got = 0;
            for (int i = 0; i < 8; ++i) {
                const unsigned bit = 1u << i;
                Chan &ch = s->ch[static_cast<uint8_t>(i)];
                // Readable channels use the low byte and writable ones the high byte: data on
                // channel 2 sets 0x0004, and room to write on channel 2 sets 0x0400.
                if ((readMask & bit) && ch.inBytes > 0) got = static_cast<uint16_t>(got | bit);
                // A channel is writable while its scripted backlog is no greater than the limit,
                // so a backlog of 0 always qualifies.
                if ((writeMask & bit) && ch.backlog <= writeLimit)
                    got = static_cast<uint16_t>(got | (bit << 8));
            }
            // Comes before the remote-close test, so data that arrived before the close is still
            // announced.
            if (got != 0) {
                if (ready) *ready = got;
                return finish(0);
            }
            if (s->remoteClosed) return finish(s->remoteCode);
            // A time-out of 0 looks once and returns without waiting; a negative one skips the
            // deadline and waits for a change.
            if (timeoutMs == 0 || (timeoutMs > 0 && Clock::now() >= deadline))
                return finish(PEERLINK_ERR_TIME_OUT);
            if (timeoutMs < 0)
                st.cv.wait(lk);
            else
                st.cv.wait_until(lk, deadline);
        }
    });
}

// The fake has no TLS, so no client keys: nothing is ever refused for one.
PEERLINK_API int32_t PeerLink_SetClientRefusedCallback(PeerLink_ClientRefusedFn, void *) {
    return PEERLINK_ERR_OK;
}

PEERLINK_API int32_t PeerLink_ReloadAuthorizedClients(void) {
    // Does nothing and isn't recorded, so Calls and CountCalls never show it.
    return PEERLINK_ERR_OK;
}

}  // extern "C"

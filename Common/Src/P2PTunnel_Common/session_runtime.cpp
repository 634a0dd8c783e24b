// DESIGN: the registry of session runtimes (session_runtime.h) and the
// pacing profiles' common parts (tunnel_pacing.h).
//
// One process-wide map from a wire table's address to its runtime, under
// its own lock, taken only to find, create or free a runtime. The map and
// the runtimes are never destroyed at exit: detached tunnel threads may
// still use them while the process ends.
#include "P2PTunnel_Common/session_runtime.h"

#include <atomic>
#include <map>
#include <memory>

#include "P2PTunnel_Common/run_flag.h"
#include "P2PTunnel_Common/tunnel_pacing.h"

namespace qx {

namespace {

struct Registry {
    SessionMutex mu;
    std::map<const WireInfo *, std::unique_ptr<SessionRuntime>> of GUARDED_BY(mu);
};

Registry &Reg() {
    static Registry *r = new Registry;
    return *r;
}

std::atomic<const TunnelPacing *> gDefaultPacing{nullptr};

}  // namespace

SessionRuntime &RuntimeOf(const WireInfo *table) {
    Registry &r = Reg();
    SessionLock g(r.mu);
    std::unique_ptr<SessionRuntime> &rt = r.of[table];
    if (!rt) rt = std::make_unique<SessionRuntime>(const_cast<WireInfo *>(table));
    return *rt;
}

int SessionRuntimeReset(const TunnelSession *ts) {
    if (ts == nullptr) return 0;
    SessionRuntime &rt = RuntimeOf(ts);
    std::vector<PendingWire> left;
    {
        SessionLock g(rt.mu);
        left.swap(rt.pending);
        rt.pacing = nullptr;
    }
    for (const PendingWire &p : left) qxp::CloseSocket(p.skt);
    // No reader runs now (the caller joined it).
    for (QueuedDelivery &q : rt.backlog.wire) q.Clear();
    rt.backlog.session = 0;
    rt.backlog.lastWireOpenMs = 0;
    return static_cast<int>(left.size());
}

void SessionRuntimeForget(const WireInfo *table) {
    Registry &r = Reg();
    std::unique_ptr<SessionRuntime> gone;
    {
        SessionLock g(r.mu);
        auto it = r.of.find(table);
        if (it == r.of.end()) return;
        gone = std::move(it->second);
        r.of.erase(it);
    }
    if (gone) {
        std::vector<PendingWire> left;
        {
            SessionLock g(gone->mu);  // nobody else has it now; the lock keeps the rule
            left.swap(gone->pending);
        }
        for (const PendingWire &p : left) qxp::CloseSocket(p.skt);
    }
}

// ---- pacing -----------------------------------------------------------------

void TunnelPacing::Pause(const TunnelSession *ts, uint32_t ms) const {
    const uint32_t slice = 20;
    while (ms > 0 && LoadRunFlag(ts) != RUN_FLAG_STOP) {
        uint32_t step = ms < slice ? ms : slice;
        mSleep(step);
        ms -= step;
    }
}

void TunnelPacing::Sleep(uint32_t ms) const {
    mSleep(ms);
}

const TunnelPacing &LibraryPacing() {
    static const TunnelPacing *p = new TunnelPacing;
    return *p;
}

void SetDefaultPacing(const TunnelPacing *p) {
    gDefaultPacing.store(p, std::memory_order_release);
}

void SetSessionPacing(const TunnelSession *ts, const TunnelPacing *p) {
    SessionRuntime &rt = RuntimeOf(ts);
    SessionLock g(rt.mu);
    rt.pacing = p;
}

const TunnelPacing &PacingOf(const TunnelSession *ts) {
    if (ts != nullptr) {
        SessionRuntime &rt = RuntimeOf(ts);
        SessionLock g(rt.mu);
        if (rt.pacing != nullptr) return *rt.pacing;
    }
    const TunnelPacing *d = gDefaultPacing.load(std::memory_order_acquire);
    return d != nullptr ? *d : LibraryPacing();
}

}  // namespace qx

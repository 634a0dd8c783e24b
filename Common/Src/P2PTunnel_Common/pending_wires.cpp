// DESIGN: the pending announcements live in the session's runtime
// (session_runtime.h), under its one lock. They are touched once per wire
// set-up (listener, reader) and once per session end.
#include "P2PTunnel_Common/pending_wires.h"

#include "P2PTunnel_Common/session_runtime.h"
#include "qx_platform.h"

namespace qx {

bool PendingAdd(const TunnelSession *ts, int32_t skt, int32_t channel) {
    SessionRuntime &rt = RuntimeOf(ts);
    SessionLock g(rt.mu);
    if (rt.pending.size() >= kMaxPendingPerSession) return false;
    rt.pending.push_back({skt, channel});
    return true;
}

bool PendingTake(const TunnelSession *ts, int32_t skt, int32_t channel) {
    SessionRuntime &rt = RuntimeOf(ts);
    SessionLock g(rt.mu);
    auto &v = rt.pending;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].skt == skt && v[i].channel == channel) {
            v.erase(v.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

void PendingDrop(const TunnelSession *ts, int32_t skt) {
    SessionRuntime &rt = RuntimeOf(ts);
    SessionLock g(rt.mu);
    auto &v = rt.pending;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].skt == skt) {
            v.erase(v.begin() + static_cast<long>(i));
            return;
        }
    }
}

int PendingCloseAll(const TunnelSession *ts) {
    std::vector<PendingWire> v;
    {
        SessionRuntime &rt = RuntimeOf(ts);
        SessionLock g(rt.mu);
        v.swap(rt.pending);
    }
    for (const auto &p : v) qxp::CloseSocket(p.skt);
    return static_cast<int>(v.size());
}

int PendingCount(const TunnelSession *ts) {
    SessionRuntime &rt = RuntimeOf(ts);
    SessionLock g(rt.mu);
    return static_cast<int>(rt.pending.size());
}

}  // namespace qx

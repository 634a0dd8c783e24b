// DESIGN: one process-wide registry, guarded by one mutex, keyed by the
// TunnelSession's address. It is touched once per wire set-up (listener,
// reader) and once per session end (supervisor), so one lock is plenty.
#include "P2PTunnel_Common/pending_wires.h"

#include <map>
#include <mutex>
#include <vector>

#include "qx_platform.h"

namespace qx {

namespace {

struct Pending {
    int32_t skt;
    int32_t channel;
};

// The listen backlog bounds what a local client can pile up; this bounds
// what one session keeps while its peer does not answer.
constexpr size_t kMaxPendingPerSession = 256;

std::mutex gMu;
std::map<const TunnelSession *, std::vector<Pending>> gPending;  // guarded by gMu

}  // namespace

bool PendingAdd(const TunnelSession *ts, int32_t skt, int32_t channel) {
    std::lock_guard<std::mutex> g(gMu);
    auto &v = gPending[ts];
    if (v.size() >= kMaxPendingPerSession) return false;
    v.push_back({skt, channel});
    return true;
}

bool PendingTake(const TunnelSession *ts, int32_t skt, int32_t channel) {
    std::lock_guard<std::mutex> g(gMu);
    auto it = gPending.find(ts);
    if (it == gPending.end()) return false;
    auto &v = it->second;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].skt == skt && v[i].channel == channel) {
            v.erase(v.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

void PendingDrop(const TunnelSession *ts, int32_t skt) {
    std::lock_guard<std::mutex> g(gMu);
    auto it = gPending.find(ts);
    if (it == gPending.end()) return;
    auto &v = it->second;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].skt == skt) {
            v.erase(v.begin() + static_cast<long>(i));
            return;
        }
    }
}

int PendingCloseAll(const TunnelSession *ts) {
    std::vector<Pending> v;
    {
        std::lock_guard<std::mutex> g(gMu);
        auto it = gPending.find(ts);
        if (it == gPending.end()) return 0;
        v.swap(it->second);
        gPending.erase(it);
    }
    for (const auto &p : v) qxp::CloseSocket(p.skt);
    return static_cast<int>(v.size());
}

int PendingCount(const TunnelSession *ts) {
    std::lock_guard<std::mutex> g(gMu);
    auto it = gPending.find(ts);
    return it == gPending.end() ? 0 : static_cast<int>(it->second.size());
}

}  // namespace qx

#include "P2PTunnel_Common/tunnel_lifecycle.h"

#include <cstring>

#include "P2PTunnel_Common/run_flag.h"
#include "P2PTunnel_Common/session_runtime.h"
#include "qx_platform.h"

namespace qx {

TunnelLifecycle::~TunnelLifecycle() {
    JoinAll();
}

void TunnelLifecycle::JoinAll() {
    if (pump_.joinable()) pump_.join();
    if (reader_.joinable()) reader_.join();
    if (listener_.joinable()) listener_.join();
}

bool TunnelLifecycle::Start(uint32_t gapMs, int32_t (*listener)(void *), void *listenerArg,
                            StartError *e) {
    TunnelSession *ts = ts_;
    int err = qxp::StartThread(pump_, [ts] { thread_TCP_DATA_Read(ts); });
    if (err != 0) {
        *e = StartError{Thread::Pump, err};
        return false;
    }
    if (gapMs > 0) mSleep(gapMs);
    err = qxp::StartThread(reader_, [ts] { thread_P2P_CMD_Read(ts); });
    if (err != 0) {
        *e = StartError{Thread::Reader, err};
        return false;
    }
    if (listener == nullptr) return true;
    if (gapMs > 0) mSleep(gapMs);
    err = qxp::StartThread(listener_, [listener, listenerArg] { listener(listenerArg); });
    if (err != 0) {
        *e = StartError{Thread::Listener, err};
        return false;
    }
    return true;
}

TunnelLifecycle::Health TunnelLifecycle::Check(int32_t session, int32_t *r) const {
    st_PeerLink_SessionInfo info;
    std::memset(&info, 0, sizeof info);
    *r = P2P_Check(session, &info);
    if (*r != 0) return Health::LinkBroken;
    switch (LoadRunFlag(ts_)) {
        case RUN_FLAG_RUN:
            return Health::Healthy;
        case RUN_FLAG_STOP:
            return Health::Stopped;
        default:
            return Health::ThreadFailed;
    }
}

void TunnelLifecycle::TearDown(int32_t session, int32_t sessionAfter) {
    SwapRunFlag(ts_, RUN_FLAG_RUN, RUN_FLAG_BROKEN);
    if (session > 0) P2P_Close(session);
    WireInfo_Clean(ts_->WireMap);
    JoinAll();
    WireInfo_Clean(ts_->WireMap);
    SessionRuntimeReset(ts_);
    if (session > 0) StoreShared<int32_t>(ts_->Session, sessionAfter);
}

}  // namespace qx

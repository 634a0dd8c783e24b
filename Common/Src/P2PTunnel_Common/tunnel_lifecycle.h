// The life of one tunnel session's threads, the same for the agent's
// supervisor and the device program: start them, look at the session, and
// take everything down in one order.
//
// Threads: the data pump and the command reader, each given the session's
// TunnelSession, and on the agent the local port listener. Their handles are
// kept and joined at the teardown, so one session's threads never run beside
// the next one's. The owner starts a set only after the previous one has
// been torn down.
//
// Teardown, in this order:
//   1. the run flag off RUN (RUN -> BROKEN; a stop stays a stop), so every
//      tunnel thread leaves its loop at its next look;
//   2. the P2P session closed: a reader blocked in the transport wakes;
//   3. the wire table emptied: idle wire sockets are closed, the ones a
//      tunnel thread is using are shut down so its blocked call returns (it
//      closes them on release);
//   4. the threads joined;
//   5. the table emptied again and the announced but unanswered sockets
//      closed: the threads are gone, whatever they left is ours alone;
//   6. the session handle stored.
#pragma once

#include <cstdint>
#include <thread>

#include "QX_P2PTunnelAgent.h"

namespace qx {

class TunnelLifecycle {
   public:
    explicit TunnelLifecycle(TunnelSession *ts) : ts_(ts) {}
    // Joins what is still running: the owner tears down first.
    ~TunnelLifecycle();
    TunnelLifecycle(const TunnelLifecycle &) = delete;
    TunnelLifecycle &operator=(const TunnelLifecycle &) = delete;

    enum class Thread { Pump, Reader, Listener };
    struct StartError {
        Thread which = Thread::Pump;
        int err = 0;  // the error number of the failed creation
    };

    // Starts the data pump, then the command reader, then the listener when
    // one is given (listener(listenerArg)), gapMs apart. The run flag must be
    // RUN. False with *e when a thread could not be created: those already
    // started run until the teardown.
    bool Start(uint32_t gapMs, int32_t (*listener)(void *), void *listenerArg, StartError *e);

    enum class Health {
        Healthy,       // the transport's check passes and the flag is RUN
        LinkBroken,    // the check failed (its result in *r)
        ThreadFailed,  // a tunnel thread stored BROKEN
        Stopped,       // the connection was told to stop
    };
    // One look: the transport's check of session, then the run flag.
    Health Check(int32_t session, int32_t *r) const;

    // The teardown above. A session of 0 or less is neither closed nor
    // replaced; otherwise it is closed and Session becomes sessionAfter.
    void TearDown(int32_t session, int32_t sessionAfter);

   private:
    void JoinAll();

    TunnelSession *const ts_;
    std::thread pump_, reader_, listener_;
};

}  // namespace qx

// P2PTunnelServer: the device side of the P2P tunnel.
//
// DESIGN: stop requests (SIGINT and SIGTERM, or the console's Ctrl-C on
// Windows) are taken by one thread with qxapp::os::WaitStopRequest, never in
// an asynchronous signal context. It sets the stop flag (an atomic the
// listen loop and every worker poll) and calls P2P_Listen_Break to wake the
// listen loop at once. A second request while the server is stopping ends
// the process at once.
#include <atomic>
#include <cstdio>
#include <thread>

#include "QX_P2PTunnelAgent.h"
#include "app_os.h"
#include "app_support.h"
#include "server_config.h"
#include "tunnel_server.h"

namespace {

std::atomic<bool> gStop{false};
std::atomic<bool> gDone{false};

void SignalThread() {
    for (;;) {
        int sig = qxapp::os::WaitStopRequest(-1);
        if (gDone.load()) return;
        if (sig == 0) continue;
        if (gStop.exchange(true)) {
            qxsrv::Log("second signal %d: exiting at once", sig);
            qxapp::os::ExitNow(130);
        }
        qxsrv::Log("signal %d: stopping (closing every session)", sig);
        P2P_Listen_Break();
    }
}

}  // namespace

int main(int argc, char **argv) {
    qxsrv::Config cfg;
    int exitCode = 0;
    qxsrv::LoadResult lr = qxsrv::LoadConfig(argc, argv, &cfg, &exitCode);
    if (lr != qxsrv::LoadResult::Ok) return exitCode;

    qxapp::os::BlockStopRequests();
    std::thread signals(SignalThread);

    int rc;
    int32_t r = P2P_Initialize(cfg.InitText().c_str());
    if (r != 0) {
        qxsrv::Log("transport initialisation failed: %d (%s); check listen and transport_options",
                   r, PeerLink_ErrorText(r));
        rc = 1;
    } else {
        rc = qxsrv::RunServer(cfg, &gStop);
        P2P_DeInitialize();
    }
    qxapp::Wipe(cfg.password);
    qxapp::Wipe(cfg.aesKey);

    gDone.store(true);
    qxapp::os::WakeStopWaiter();
    signals.join();
    return rc;
}

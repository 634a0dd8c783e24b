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
#include "app_log.h"
#include "app_os.h"
#include "app_secret.h"
#include "app_support.h"
#include "identity.h"
#include "server_config.h"
#include "tunnel_server.h"

namespace {

// Runs the device process from command line to exit code. main loads the configuration, finishes
// the two one-shot modes on the spot, and otherwise checks files and identity before it starts the
// log, the stop thread and the transport and lends its own thread to RunServer. Two flags link
// main and SignalThread: gStop carries a stop request to the listen loop and the workers, and
// gDone tells SignalThread that main has finished serving.
std::atomic<bool> gStop{false};
// Separate from gStop because serving can also end without a request, when the transport fails to
// start or sessions cannot be accepted; SignalThread must still return then.
std::atomic<bool> gDone{false};

void SignalThread() {
    for (;;) {
        int sig = qxapp::os::WaitStopRequest(-1);
        // Tested before sig, so the wake-up main sends at the end is not taken for a request.
        if (gDone.load()) return;
        if (sig == qxapp::os::kReloadRequest) {
            int32_t r = PeerLink_ReloadAuthorizedClients();
            qxsrv::Log("SIGHUP: authorized clients read again: %s",
                       r == 0 ? "done" : PeerLink_ErrorText(r));
            continue;
        }
        if (sig == 0) continue;
        // exchange returns the old value: the first request reads false and goes on to the orderly
        // stop, the next reads true and exits.
        if (gStop.exchange(true)) {
            qxsrv::Warn("second signal %d: exiting at once", sig);
            qxapp::os::ExitNow(130);
        }
        qxsrv::Log("signal %d: stopping (closing every session)", sig);
        // Comes after gStop is set: woken the other way round, the listen loop could still read
        // false and start another one-second P2P_Listen.
        P2P_Listen_Break();
    }
}

}  // namespace

int main(int argc, char **argv) {
    qxapp::KeepCryptoUntilExit();
    qxsrv::Config cfg;
    int exitCode = 0;
    qxsrv::LoadResult lr = qxsrv::LoadConfig(argc, argv, &cfg, &exitCode);
    if (lr == qxsrv::LoadResult::NewIdentity) {
        std::string fingerprint, err;
        if (!qxsrv::NewIdentity(cfg.newIdentity, cfg.did, &fingerprint, &err)) {
            std::fprintf(stderr, "P2PTunnelServer: %s\n", err.c_str());
            return 1;
        }
        std::fprintf(stderr,
                     "P2PTunnelServer: new identity for %s written to %s (mode 600).\n"
                     "Agents pin it with peer=%s@HOST:PORT#%s in their init text, or as the\n"
                     "third column of their directory file. The fingerprint:\n",
                     cfg.did.c_str(), cfg.newIdentity.c_str(), cfg.did.c_str(),
                     fingerprint.c_str());
        // Only the fingerprint goes to stdout, the explanation to stderr, so a script can capture
        // it by itself.
        std::printf("%s\n", fingerprint.c_str());
        // Buffered output may fail only when flushed, so a full disk gives exit code 1 here
        // although the identity was created.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (lr == qxsrv::LoadResult::NewSecret) {
        std::string passwordPath, keyPath, err;
        bool madeFolder = false;
        if (!qxapp::NewSecretFiles(cfg.newSecret, &passwordPath, &keyPath, &madeFolder, &err)) {
            std::fprintf(stderr, "P2PTunnelServer: --new-secret: %s\n", err.c_str());
            return 1;
        }
        if (madeFolder)
            std::printf("P2PTunnelServer: made the folder %s (mode 700).\n", cfg.newSecret.c_str());
        std::printf(
            "P2PTunnelServer: a new password (%zu random characters) in %s and AES key (%zu) in "
            "%s, both mode 600.\n"
            "The device: password_file = \"%s\" and aes_key_file = \"%s\" (or "
            "--password-file, --aes-key-file).\n"
            "Each agent needs copies of both (mode 600): P2PTunnelAgent --password-file FILE "
            "--aes-key-file FILE.\n"
            "Only the first 16 bytes of \"user:password\" are checked: the device's pinned key, "
            "authorized_clients and the allow list are what protect a tunnel.\n",
            qxapp::kNewPasswordChars, passwordPath.c_str(), qxapp::kNewAesKeyChars, keyPath.c_str(),
            passwordPath.c_str(), keyPath.c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (lr != qxsrv::LoadResult::Ok) return exitCode;
    std::string fingerprint;
    {
        std::string err;
        if (!qxsrv::CheckConfiguredFiles(cfg, &err)) {
            std::fprintf(stderr, "P2PTunnelServer: %s\n", err.c_str());
            return 2;
        }
        if (!qxsrv::CheckIdentity(cfg.TlsOff(), cfg.identity, cfg.did, &fingerprint, &err)) {
            std::fprintf(stderr, "P2PTunnelServer: %s\n", err.c_str());
            return 2;
        }
    }
    // From here on every line of the log carries its time and level, the
    // library's and the transport's too.
    qxapp::log::Start("P2PTunnelServer");
    // An empty fingerprint stands for TLS off from here on; client keys are then not mentioned at
    // all.
    if (fingerprint.empty()) {
        qxsrv::Warn("TLS is off (transport_options tls=off): sessions are not encrypted");
    } else {
        qxsrv::Log("device %s, identity %s, fingerprint %s", cfg.did.c_str(), cfg.identity.c_str(),
                   fingerprint.c_str());
    }

    if (!fingerprint.empty() && cfg.authorizedClients.empty()) {
        qxsrv::Warn(
            "client keys are not checked (no authorized_clients): any agent with the "
            "credentials may connect");
    } else if (!fingerprint.empty()) {
        qxsrv::Log("client keys: only those listed in %s (re-read when it changes or on SIGHUP)",
                   cfg.authorizedClients.c_str());
    }

    qxapp::os::EnableReloadRequests();
    // Precedes every thread started below: on POSIX a new thread inherits its creator's signal
    // mask.
    qxapp::os::BlockStopRequests();
    std::thread signals(SignalThread);

    int rc;
    int32_t r = P2P_Initialize(cfg.InitText().c_str());
    if (r != 0) {
        qxsrv::Error("transport initialisation failed: %d (%s); check listen and transport_options",
                     r, PeerLink_ErrorText(r));
        rc = 1;
    } else {
        rc = qxsrv::RunServer(cfg, &gStop);
        P2P_DeInitialize();
    }
    // The sessions read both secrets through a reference to cfg, so they are wiped only after
    // RunServer has joined its workers.
    qxapp::Wipe(cfg.password);
    qxapp::Wipe(cfg.aesKey);

    // Set before the wake-up: otherwise SignalThread could wake, read false and wait again, and
    // join would never return.
    gDone.store(true);
    qxapp::os::WakeStopWaiter();
    signals.join();
    // Follows the join because SignalThread may log until it returns.
    qxapp::log::Stop();
    return rc;
}

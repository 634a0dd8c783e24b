// P2PTunnelAgent: a command-line host of the agent library.
//
// DESIGN: everything but the output relay (console.h) runs on the main
// thread. Stop requests (SIGINT and SIGTERM, the console's Ctrl-C on
// Windows) are set up before the library starts any thread and are waited
// for with qxapp::os::WaitStopRequest, which is also the loop's 100 ms
// tick. Each tick looks at every device through the exported functions and
// the exported slot table (read-only, with atomic loads, as the library
// publishes those words), moves the device's state on, and shows the status.
//
// The library frees a slot by itself when its supervisor ends (refused
// credentials, a failed P2P connect, a link lost whose reconnect failed).
// QX_P2PTunnelAgent_State then answers 0, and the slot's last words tell
// why: AgentState failed with Session 0 is only reached by refused
// credentials; a negative Session is the failed P2P connect's code; anything
// else means the session ended during the handshake.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QX_P2PTunnelAgent.h"
#include "agent_config.h"
#include "app_os.h"
#include "app_support.h"
#include "console.h"
#include "identity.h"

namespace {

using qxcli::Console;

constexpr int kTickMs = 100;
constexpr const char *kClientIdentityEnv = "PEERLINK_CLIENT_IDENTITY";
constexpr double kBackoffFirst = 1.0;
constexpr double kBackoffMax = 30.0;

uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

template <typename T>
T Load(const T &word) {
    return std::atomic_ref<T>(const_cast<T &>(word)).load(std::memory_order_acquire);
}

enum class Phase { Start, Running, Backoff, Stopped, Disconnected };

struct DeviceRun {
    qxcli::Device conf;
    Phase phase = Phase::Start;
    int slot = -1;               // index in gAllP2PConn while running
    bool connected = false;      // the current session passed the handshake
    bool everConnected = false;  // since the last Connect call
    uint64_t connectedAt = 0;
    int32_t session = 0;
    uint32_t version = 0;
    std::string path;  // "direct" or "relayed": the session record's mode
    double backoff = kBackoffFirst;
    uint64_t retryAt = 0;
    int backoffShown = 0;   // the whole wait of the current backoff, in s
    int startRefusals = 0;  // Connect refused while a slot was still ending
    std::string reason;     // of the last stop or retry
    std::string lastShown;  // line mode: the last line printed
};

std::string Duration(uint64_t ms) {
    uint64_t s = ms / 1000;
    char b[32];
    std::snprintf(b, sizeof b, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>((s / 60) % 60),
                  static_cast<unsigned long long>(s % 60));
    return b;
}

std::string MapsText(const qxcli::Device &d) {
    std::string s;
    for (const st_PortMap &m : d.maps) {
        if (!s.empty()) s += " ";
        s += std::to_string(m.LocalPort) + "->" + std::to_string(m.RemotePort);
    }
    return s.empty() ? "no mappings" : s;
}

std::string CodeText(int32_t code) {
    return std::to_string(code) + " (" + PeerLink_ErrorText(code) + ")";
}

// The status of one device: `live` adds what changes every second.
std::string StatusText(const DeviceRun &d, uint64_t now, bool live) {
    std::string s = d.conf.did + ": ";
    switch (d.phase) {
        case Phase::Start:
            s += "connecting";
            break;
        case Phase::Running:
            if (d.connected) {
                s += "connected, session " + std::to_string(d.session) + ", server " +
                     qxapp::VersionText(d.version);
                if (live) s += ", up " + Duration(now - d.connectedAt);
                s += ", " + MapsText(d.conf);
                if (!d.path.empty()) s += ", path " + d.path;
            } else {
                s += d.everConnected ? "reconnecting" : "connecting";
            }
            break;
        case Phase::Backoff: {
            uint64_t left = d.retryAt > now ? (d.retryAt - now + 999) / 1000 : 0;
            if (!live) {  // line mode: one line per retry, with the whole wait
                left = static_cast<uint64_t>(d.backoffShown);
            }
            s += "retrying in " + std::to_string(left) + " s (" + d.reason + ")";
            break;
        }
        case Phase::Stopped:
            s += "failed: " + d.reason;
            break;
        case Phase::Disconnected:
            s += "disconnected";
            break;
    }
    return s;
}

std::string Clock() {
    time_t t = time(nullptr);
    tm lt;
    localtime_r(&t, &lt);
    char b[16];
    std::strftime(b, sizeof b, "%H:%M:%S", &lt);
    return b;
}

class Agent {
   public:
    Agent(const qxcli::Config &cfg, Console &console) : cfg_(cfg), console_(console) {
        for (const qxcli::Device &d : cfg.devices) {
            DeviceRun r;
            r.conf = d;
            devices_.push_back(r);
        }
        std::random_device rd;
        rng_.seed(rd());
    }

    // One tick: false when no device is left.
    bool Step() {
        uint64_t now = NowMs();
        bool any = false;
        for (DeviceRun &d : devices_) {
            switch (d.phase) {
                case Phase::Start:
                    StartDevice(d, now);
                    break;
                case Phase::Running:
                    WatchDevice(d, now);
                    break;
                case Phase::Backoff:
                    if (now >= d.retryAt) d.phase = Phase::Start;
                    break;
                case Phase::Stopped:
                case Phase::Disconnected:
                    break;
            }
            if (d.phase != Phase::Stopped && d.phase != Phase::Disconnected) any = true;
        }
        Show(now);
        return any;
    }

    // Ctrl-C: disconnects every running device and waits (bounded) for
    // their threads to end.
    void DisconnectAll() {
        const int base = console_.ExitLines();
        int running = 0;
        for (DeviceRun &d : devices_) {
            if (d.phase == Phase::Stopped) continue;
            if (d.phase == Phase::Running && QX_P2PTunnelAgent_Disconnect(d.conf.did.c_str()) == 1)
                ++running;
            d.phase = Phase::Disconnected;
        }
        const uint64_t deadline = NowMs() + 5000;
        while (console_.ExitLines() < base + running && NowMs() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Show(NowMs());
    }

   private:
    void StartDevice(DeviceRun &d, uint64_t now) {
        const qxcli::Device &s = d.conf;
        int32_t ok = QX_P2PTunnelAgent_Connect(
            s.user.c_str(), s.password.c_str(), s.did.c_str(), cfg_.init.c_str(), s.aesKey.c_str(),
            static_cast<uint16_t>(s.maps.size()), s.maps.empty() ? nullptr : s.maps.data());
        if (ok != 1) {
            if (Load(gP2PInitialize) == 0) {
                // The transport is shared: no device can run.
                for (DeviceRun &o : devices_) {
                    if (o.phase == Phase::Running) continue;
                    o.phase = Phase::Stopped;
                    o.reason = "the transport did not accept the init text (check --init)";
                }
                return;
            }
            // The slot of the device's previous connection is still ending.
            if (++d.startRefusals < 20) return;
            d.startRefusals = 0;
            Retry(d, now, "the library refused the connect request");
            return;
        }
        d.startRefusals = 0;
        d.phase = Phase::Running;
        d.connected = false;
        d.everConnected = false;
        d.slot = -1;
        for (int i = 0; i < MAX_P2P_CONN; ++i) {
            if (Load(gAllP2PConn[i].bUsed) != 0 &&
                std::strncmp(gAllP2PConn[i].DID, s.did.c_str(), sizeof gAllP2PConn[i].DID) == 0)
                d.slot = i;
        }
    }

    void WatchDevice(DeviceRun &d, uint64_t now) {
        int32_t session = 0;
        if (QX_P2PTunnelAgent_State(d.conf.did.c_str(), &session) != 1) {
            Ended(d, now);
            return;
        }
        int32_t state = d.slot >= 0 ? Load(gAllP2PConn[d.slot].AgentState) : AGENT_STATE_IDLE;
        bool up = session > 0 && state == AGENT_STATE_CONNECTED;
        if (up && (!d.connected || session != d.session)) {
            d.connectedAt = now;
            d.everConnected = true;
            d.backoff = kBackoffFirst;
            uint32_t v = 0;
            QX_P2PTunnelAgent_GetP2PTunnelServer_Vession(d.conf.did.c_str(), &v);
            d.version = v;
            st_PeerLink_SessionInfo info{};
            d.path = P2P_Check(session, &info) == 0 ? (info.bMode != 0 ? "relayed" : "direct") : "";
        }
        d.connected = up;
        d.session = session;
    }

    // The library ended the connection by itself: stop or retry.
    void Ended(DeviceRun &d, uint64_t now) {
        d.connected = false;
        int32_t session = 0, state = AGENT_STATE_IDLE;
        if (d.slot >= 0) {
            // The slot is freed before the session is closed; wait for the
            // supervisor's last store.
            const P2PConn &c = gAllP2PConn[d.slot];
            const uint64_t deadline = NowMs() + 3000;
            while ((session = Load(c.Tunnel.Session)) > 0 && NowMs() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            state = Load(c.AgentState);
        }
        if (state == AGENT_STATE_FAILED && session == 0) {
            Stop(d, "credentials refused by the device (Auth is NOT OK!!)");
        } else if (session == PEERLINK_ERR_UNKNOWN_DID) {
            Stop(d, "unknown device: P2P connect failed: " + CodeText(session));
        } else if (session == PEERLINK_ERR_WRONG_DEVICE || session == PEERLINK_ERR_INVALID_INIT ||
                   session == PEERLINK_ERR_NOT_INITIALIZED || session == PEERLINK_ERR_INVALID_ARG) {
            Stop(d, "P2P connect failed: " + CodeText(session));
        } else if (session == PEERLINK_ERR_NO_PIN) {
            Stop(d, "P2P connect failed: " + CodeText(session) +
                        "; pin the device: peer=DID@HOST:PORT#FINGERPRINT or a directory line");
        } else if (session == PEERLINK_ERR_KEY_MISMATCH) {
            // Not retried: the device answering there is not the one pinned
            // (a changed identity or someone in between).
            Stop(d, "P2P connect failed: " + CodeText(session));
        } else if (session == PEERLINK_ERR_CLIENT_REFUSED) {
            // Not retried: every refusal counts against this address there.
            Stop(d, "P2P connect failed: " + CodeText(session) +
                        "; give the device's administrator this agent's fingerprint (--identity, "
                        "made by --new-identity) for its authorized_clients");
        } else if (session == PEERLINK_ERR_NO_IDENTITY) {
            Stop(d, "P2P connect failed: " + CodeText(session) + " (this agent's identity file)");
        } else if (session == PEERLINK_ERR_TLS_MISMATCH) {
            Stop(d, "P2P connect failed: " + CodeText(session) +
                        "; tls=off must be set on both sides or on neither");
        } else if (session < 0) {
            Retry(d, now,
                  (d.everConnected ? "link lost, reconnect failed: " : "device not reached: ") +
                      CodeText(session));
        } else {
            Retry(d, now, "the device closed the session during the handshake");
        }
    }

    void Stop(DeviceRun &d, const std::string &why) {
        d.phase = Phase::Stopped;
        d.reason = why;
        console_.Note(d.conf.did + ": stopped: " + why);
    }

    void Retry(DeviceRun &d, uint64_t now, const std::string &why) {
        std::uniform_real_distribution<double> jitter(0.8, 1.2);
        double wait = std::min(d.backoff * jitter(rng_), kBackoffMax);
        d.backoff = std::min(d.backoff * 2, kBackoffMax);
        d.retryAt = now + static_cast<uint64_t>(wait * 1000);
        d.backoffShown = static_cast<int>(wait + 0.5);
        if (d.backoffShown < 1) d.backoffShown = 1;
        d.phase = Phase::Backoff;
        d.reason = why;
    }

    void Show(uint64_t now) {
        if (console_.Tty()) {
            std::vector<std::string> lines;
            for (const DeviceRun &d : devices_) lines.push_back(StatusText(d, now, true));
            console_.ShowBlock(lines);
            return;
        }
        for (DeviceRun &d : devices_) {
            std::string line = StatusText(d, now, false);
            if (line == d.lastShown) continue;
            d.lastShown = line;
            console_.PrintStatus("[" + Clock() + "] " + line);
        }
    }

    const qxcli::Config &cfg_;
    Console &console_;
    std::vector<DeviceRun> devices_;
    std::mt19937 rng_;
};

}  // namespace

int main(int argc, char **argv) {
    qxcli::Config cfg;
    int exitCode = 0;
    qxcli::LoadResult lr = qxcli::LoadConfig(argc, argv, &cfg, &exitCode);
    if (lr == qxcli::LoadResult::NewIdentity) {
        std::string fingerprint, err;
        if (!qxsrv::NewIdentity(cfg.newIdentity, qxsrv::kClientIdentityName, &fingerprint, &err)) {
            std::fprintf(stderr, "P2PTunnelAgent: %s\n", err.c_str());
            return 1;
        }
        std::fprintf(stderr,
                     "P2PTunnelAgent: new agent identity written to %s (mode 600).\n"
                     "Use it with --identity %s (or identity = \"...\" in the configuration);\n"
                     "devices accept it once their authorized_clients file lists its\n"
                     "fingerprint with a name, e.g. \"%s my-laptop\". The fingerprint:\n",
                     cfg.newIdentity.c_str(), cfg.newIdentity.c_str(), fingerprint.c_str());
        std::printf("%s\n", fingerprint.c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (lr != qxcli::LoadResult::Ok) return exitCode;
    if (!cfg.identity.empty()) {
        std::string fingerprint, err;
        if (!qxsrv::LoadIdentity(cfg.identity, "", &fingerprint, &err)) {
            std::fprintf(stderr, "P2PTunnelAgent: %s\n", err.c_str());
            return 2;
        }
        // The transport reads its client identity from here (a path, not a
        // secret); the init text stays as it is.
        if (!qxapp::os::SetEnv(kClientIdentityEnv, cfg.identity)) {
            std::fprintf(stderr, "P2PTunnelAgent: cannot set %s\n", kClientIdentityEnv);
            return 2;
        }
        std::fprintf(stderr, "P2PTunnelAgent: client identity %s, fingerprint %s\n",
                     cfg.identity.c_str(), fingerprint.c_str());
    }

    qxapp::os::BlockStopRequests();

    Console console;
    if (!console.Start()) {
        std::fprintf(stderr, "P2PTunnelAgent: cannot set up the output relay\n");
        return 2;
    }
    int rc;
    {
        Agent agent(cfg, console);
        for (;;) {
            if (!agent.Step()) {
                console.Note("no device left, exiting");
                rc = 1;
                break;
            }
            int sig = qxapp::os::WaitStopRequest(kTickMs);
            if (sig != 0) {
                console.Note("signal " + std::to_string(sig) + ": disconnecting");
                agent.DisconnectAll();
                rc = 0;
                break;
            }
        }
    }
    for (qxcli::Device &d : cfg.devices) {
        qxapp::Wipe(d.password);
        qxapp::Wipe(d.aesKey);
    }
    console.Stop();
    return rc;
}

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
//
// What only the library's log tells (a local port it cannot listen on, an
// open the device refused) the console reads from its lines as events;
// each tick takes them and puts them on the device they belong to.
//
// Stop: "stopping..." at once, Disconnect for every device, then at most
// kStopGraceMs for the connections' threads to end. When one is still
// inside a transport call (a connect in progress) the process ends under
// it: its outputs are pointed at the null device first and _exit runs no
// destructor, so nothing is written once the end has begun. A second stop
// request ends the process at once.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QX_P2PTunnelAgent.h"
#include "agent_config.h"
#include "agent_log.h"
#include "agent_status.h"
#include "app_host.h"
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
// Ctrl-C: how long the library's threads get to end before the process
// ends under them (the whole stop stays within half a second).
constexpr uint64_t kStopGraceMs = 350;
constexpr int kForcedExitCode = 130;  // a second Ctrl-C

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
    std::string address;  // where the init text says the device is, for messages
    Phase phase = Phase::Start;
    int slot = -1;               // index in gAllP2PConn while running
    bool connected = false;      // the current session passed the handshake
    bool everConnected = false;  // since the program started
    uint64_t connectedAt = 0;
    uint64_t startedAt = 0;  // the last Connect call
    int32_t session = 0;
    uint32_t version = 0;
    std::string path;  // "direct" or "relayed": the session record's mode
    // The link broke (lostAt != 0): when, and the code it left.
    uint64_t lostAt = 0;
    int32_t lostCode = 0;
    int32_t tunnelLostCode = 0;  // a tunnel thread's last transport error this session
    // Local ports the listener could not open, with the reason; cleared
    // when it listens there.
    std::map<uint16_t, std::string> listenFailed;
    // Opens the device answered with a failure since the session came up,
    // per mapping.
    std::array<int, MAX_PORT_MAP> refused{};
    double backoff = kBackoffFirst;
    uint64_t retryAt = 0;
    int backoffShown = 0;   // the whole wait of the current backoff, in s
    int startRefusals = 0;  // Connect refused while a slot was still ending
    std::string reason;     // of the last stop or retry
    bool configError = false;  // stopped for a mistake in what we were given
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

std::string CodeText(int32_t code) {
    return std::to_string(code) + " (" + PeerLink_ErrorText(code) + ")";
}

std::string Seconds(uint64_t ms) {
    return std::to_string((ms + 500) / 1000) + " s";
}

// The status of one device: `live` adds what changes every second.
qxcli::StatusParts StatusOf(const DeviceRun &d, uint64_t now, bool live) {
    qxcli::StatusParts p;
    std::string &h = p.head;
    h = d.conf.did + ": ";
    switch (d.phase) {
        case Phase::Start:
            h += d.everConnected ? "reconnecting" : "connecting";
            if (!d.address.empty() && d.address != "p2p") h += " to " + d.address;
            break;
        case Phase::Running:
            if (d.connected) {
                h += "connected, session " + std::to_string(d.session);
                if (live) h += ", up " + Duration(now - d.connectedAt);
                int total = 0;
                for (size_t i = 0; i < d.conf.maps.size(); ++i) {
                    const st_PortMap &m = d.conf.maps[i];
                    std::string t =
                        std::to_string(m.LocalPort) + "->" + std::to_string(m.RemotePort);
                    if (d.refused[i] > 0) t += " (" + std::to_string(d.refused[i]) + " refused)";
                    total += d.refused[i];
                    p.maps.push_back(t);
                }
                for (const auto &[port, why] : d.listenFailed) {
                    p.notes.push_back(std::to_string(port) + ": cannot listen: " + why +
                                      ", retrying");
                    p.shortNotes.push_back(std::to_string(port) + ": cannot listen");
                }
                if (total > 0) {
                    p.notes.push_back(std::to_string(total) +
                                      (total == 1 ? " connection" : " connections") +
                                      " refused by the device: not allowed or nothing listening "
                                      "there; see its log");
                    p.shortNotes.push_back(std::to_string(total) + " refused by the device");
                }
                p.tail = "server " + qxapp::VersionText(d.version);
                if (!d.path.empty()) p.tail += ", path " + d.path;
            } else if (d.lostAt != 0) {
                h += "reconnecting (link lost";
                h += live ? " " + qxcli::AgoText(now - d.lostAt) + " ago" : std::string();
                h += ": " + qxcli::LinkLostText(d.lostCode) + ")";
            } else {
                h += d.everConnected ? "reconnecting" : "connecting";
                if (!d.address.empty() && d.address != "p2p") h += " to " + d.address;
                if (live && now - d.startedAt >= 1000) h += ", " + Seconds(now - d.startedAt);
            }
            break;
        case Phase::Backoff: {
            uint64_t left = d.retryAt > now ? (d.retryAt - now + 999) / 1000 : 0;
            if (!live) {  // line mode: one line per retry, with the whole wait
                left = static_cast<uint64_t>(d.backoffShown);
            }
            h += d.reason + ", retrying in " + std::to_string(left) + " s";
            break;
        }
        case Phase::Stopped:
            h += "failed: " + d.reason;
            break;
        case Phase::Disconnected:
            h += "disconnected";
            break;
    }
    return p;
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
            r.address = qxcli::DeviceAddress(cfg.init, d.did);
            devices_.push_back(r);
        }
        std::random_device rd;
        rng_.seed(rd());
    }

    // True when every device stopped for a mistake in what we were given.
    bool OnlyConfigErrors() const {
        for (const DeviceRun &d : devices_)
            if (d.phase != Phase::Stopped || !d.configError) return false;
        return !devices_.empty();
    }

    // One tick: false when no device is left.
    bool Step() {
        uint64_t now = NowMs();
        TakeEvents();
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

    // Ctrl-C: tells every running device to stop, at once (the library
    // returns without waiting). Returns how many were told.
    int DisconnectAll() {
        int running = 0;
        for (DeviceRun &d : devices_) {
            if (d.phase == Phase::Stopped) continue;
            if (d.phase == Phase::Running && QX_P2PTunnelAgent_Disconnect(d.conf.did.c_str()) == 1)
                ++running;
            d.phase = Phase::Disconnected;
        }
        Show(NowMs());
        return running;
    }

   private:
    // What the library's log said since the last tick.
    void TakeEvents() {
        for (const qxcli::LogEvent &ev : console_.TakeEvents()) {
            switch (ev.kind) {
                case qxcli::LogEvent::ListenFailed:
                case qxcli::LogEvent::Listening:
                    // Local ports differ across devices: the port names the device.
                    for (DeviceRun &d : devices_) {
                        for (const st_PortMap &m : d.conf.maps) {
                            if (m.LocalPort != ev.port) continue;
                            if (ev.kind == qxcli::LogEvent::Listening)
                                d.listenFailed.erase(m.LocalPort);
                            else
                                d.listenFailed[m.LocalPort] =
                                    ev.text.empty() ? "the listener failed" : ev.text;
                        }
                    }
                    break;
                case qxcli::LogEvent::OpenRefused:
                    CountRefused(ev.channel, ev.port);
                    break;
                case qxcli::LogEvent::TunnelLost:
                    NoteTunnelLost(ev.code);
                    break;
                default:
                    break;
            }
        }
    }

    // The library's line names the mapping's channel and remote port, not
    // the device: the count goes to the one connected device with that
    // mapping, and to none when several have it.
    void CountRefused(int channel, int remotePort) {
        if (channel < 0 || channel >= MAX_PORT_MAP) return;
        DeviceRun *match = nullptr;
        int n = 0;
        for (DeviceRun &d : devices_) {
            if (d.phase != Phase::Running || !d.connected) continue;
            if (static_cast<size_t>(channel) < d.conf.maps.size() &&
                d.conf.maps[static_cast<size_t>(channel)].RemotePort == remotePort) {
                match = &d;
                ++n;
            }
        }
        if (n == 1) ++match->refused[static_cast<size_t>(channel)];
    }

    // The library's exit line of a tunnel thread does not name the device
    // either: it goes to the one connected device, and to none when several
    // are connected.
    void NoteTunnelLost(int32_t code) {
        DeviceRun *match = nullptr;
        int n = 0;
        for (DeviceRun &d : devices_) {
            if (d.phase != Phase::Running || !d.connected) continue;
            match = &d;
            ++n;
        }
        if (n == 1) match->tunnelLostCode = code;
    }

    void StartDevice(DeviceRun &d, uint64_t now) {
        const qxcli::Device &s = d.conf;
        int32_t ok = QX_P2PTunnelAgent_Connect(
            s.user.c_str(), s.password.c_str(), s.did.c_str(), cfg_.init.c_str(), s.aesKey.c_str(),
            static_cast<uint16_t>(s.maps.size()), s.maps.empty() ? nullptr : s.maps.data());
        if (ok != 1) {
            if (Load(gP2PInitialize) == 0) {
                // The transport is shared: no device can run. Its own line
                // (shown above) says what is wrong with the init text.
                console_.Sync(300);
                for (DeviceRun &o : devices_) {
                    if (o.phase == Phase::Running) continue;
                    Stop(o,
                         "the transport did not accept the init text (" + cfg_.initSetting +
                             "; the PeerLink line above says what is wrong)",
                         true);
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
        d.startedAt = now;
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
            d.lostAt = 0;
            d.backoff = kBackoffFirst;
            d.refused.fill(0);
            d.listenFailed.clear();
            d.tunnelLostCode = 0;
            d.path.clear();
            uint32_t v = 0;
            QX_P2PTunnelAgent_GetP2PTunnelServer_Vession(d.conf.did.c_str(), &v);
            d.version = v;
        }
        if (up) {
            // Read on every look: ICE may move the session to another pair
            // (relayed to direct, say) after it came up.
            st_PeerLink_SessionInfo info{};
            if (P2P_Check(session, &info) == 0) d.path = info.bMode != 0 ? "relayed" : "direct";
        }
        if (d.connected && !up) {
            // The supervisor found the link broken: it reconnects by itself,
            // and Session holds the code the link left until then.
            d.lostAt = now;
            // A tunnel thread that saw the end first leaves 0 there: its own
            // line named the transport's error.
            d.lostCode = session < 0 ? session : d.tunnelLostCode;
        }
        d.connected = up;
        d.session = session;
    }

    // What a failed connect says, with where the device was tried.
    std::string NotReached(const DeviceRun &d, int32_t code, uint64_t now) const {
        std::string at = d.address.empty() || d.address == "p2p" ? "" : " at " + d.address;
        // The library reconnects by itself after a link loss: its attempt
        // began then, not at our connect request.
        const std::string took = Seconds(now - std::max(d.startedAt, d.lostAt));
        switch (code) {
            case PEERLINK_ERR_REFUSED:
                return "device not reached" + at + " (connection refused)";
            case PEERLINK_ERR_UNREACHABLE:
                return "device not reached" + at + " (no answer for " + took + ")";
            case PEERLINK_ERR_TIME_OUT:
                return "the device" + at + " did not answer in time (" + took + ")";
            case PEERLINK_ERR_DEVICE_BUSY:
                return "the device" + at + " is busy (no room for another session)";
            default:
                return "device not reached" + at + ": " + CodeText(code);
        }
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
        const std::string lost = d.lostAt != 0
                                     ? "link lost " + qxcli::AgoText(now - d.lostAt) + " ago (" +
                                           qxcli::LinkLostText(d.lostCode) + "), then "
                                     : std::string();
        if (state == AGENT_STATE_FAILED && session == 0) {
            Stop(d,
                 "credentials refused by the device (Auth is NOT OK!!): check --user, the "
                 "password and the AES key");
        } else if (session == PEERLINK_ERR_UNKNOWN_DID) {
            Stop(d,
                 qxcli::UnknownDeviceText(cfg_.init, d.conf.did) +
                     ": P2P connect failed: " + CodeText(session),
                 true);
        } else if (session == PEERLINK_ERR_INVALID_INIT || session == PEERLINK_ERR_NOT_INITIALIZED ||
                   session == PEERLINK_ERR_INVALID_ARG) {
            Stop(d, "P2P connect failed: " + CodeText(session), true);
        } else if (session == PEERLINK_ERR_WRONG_DEVICE) {
            Stop(d, "P2P connect failed: " + CodeText(session));
        } else if (session == PEERLINK_ERR_NO_PIN) {
            Stop(d,
                 "P2P connect failed: " + CodeText(session) +
                     "; pin the device by its 43-character fingerprint: "
                     "peer=DID@HOST:PORT#FINGERPRINT or a directory line's third column",
                 true);
        } else if (session == PEERLINK_ERR_BROKER_REFUSED) {
            // Not retried: the broker refuses the same user and password
            // again (a device retries: its credentials may be fixed while
            // it runs; ours come from a file we were given).
            const std::string file = qxcli::BrokerCredentialsFile(cfg_.init);
            Stop(d,
                 "P2P connect failed: " + CodeText(session) + "; check the user and password in " +
                     (file.empty() ? std::string("broker_credentials") : file),
                 true);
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
            Stop(d, "P2P connect failed: " + CodeText(session) + " (this agent's identity file)",
                 true);
        } else if (session == PEERLINK_ERR_TLS_MISMATCH) {
            Stop(d, "P2P connect failed: " + CodeText(session) +
                        "; tls=off must be set on both sides or on neither");
        } else if (session < 0) {
            Retry(d, now, lost + NotReached(d, session, now));
        } else {
            // The device ends a session before the handshake for a reason
            // only its log tells (its client slots all taken, or this
            // address under penalty after failed logins): the agent cannot
            // say which, nor for how long.
            Retry(d, now,
                  lost +
                      "the device closed the session during the handshake (its log "
                      "says why: all client slots in use, or this address refused "
                      "after failed logins)");
        }
    }

    // config: the cause is in our command line, configuration or init
    // text (exit status 2 when every device stopped so).
    void Stop(DeviceRun &d, const std::string &why, bool config = false) {
        d.phase = Phase::Stopped;
        d.reason = why;
        d.configError = config;
        console_.Note(d.conf.did + ": stopped: " + why, true);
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
        d.lostAt = 0;
    }

    void Show(uint64_t now) {
        if (console_.Quiet()) return;
        if (console_.Tty()) {
            const size_t width = console_.Width();
            std::vector<std::string> lines;
            for (const DeviceRun &d : devices_)
                lines.push_back(qxcli::RenderStatus(StatusOf(d, now, true), width));
            console_.ShowBlock(lines);
            return;
        }
        for (DeviceRun &d : devices_) {
            std::string line = qxcli::RenderStatus(StatusOf(d, now, false), 0);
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

// Every local port must be free before the tunnel starts: a port another
// program holds would otherwise take that program's connections, not ours.
bool CheckLocalPorts(const qxcli::Config &cfg) {
    for (const qxcli::Device &d : cfg.devices) {
        for (const st_PortMap &m : d.maps) {
            std::string err;
            const std::string port = std::to_string(m.LocalPort);
            switch (qxapp::host::ProbeLocalPort(m.LocalPort, &err)) {
                case qxapp::host::PortProbe::Free:
                    continue;
                case qxapp::host::PortProbe::InUse:
                    std::fprintf(stderr,
                                 "P2PTunnelAgent: local port %s is in use (by another program); "
                                 "stop it or map another local port (-L OTHER:%u)\n",
                                 port.c_str(), static_cast<unsigned>(m.RemotePort));
                    return false;
                case qxapp::host::PortProbe::InUseOnIpv6:
                    std::fprintf(stderr,
                                 "P2PTunnelAgent: local port %s is in use on [::1] (by another "
                                 "program: clients of localhost:%s would reach it); stop it or "
                                 "map another local port (-L OTHER:%u)\n",
                                 port.c_str(), port.c_str(), static_cast<unsigned>(m.RemotePort));
                    return false;
                case qxapp::host::PortProbe::Denied:
                    std::fprintf(stderr,
                                 "P2PTunnelAgent: local port %s cannot be opened: %s (ports below "
                                 "1024 need privileges: map a higher one)\n",
                                 port.c_str(), err.c_str());
                    return false;
                case qxapp::host::PortProbe::Failed:
                    std::fprintf(stderr, "P2PTunnelAgent: local port %s cannot be opened: %s\n",
                                 port.c_str(), err.c_str());
                    return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    qxapp::KeepCryptoUntilExit();
    qxcli::Config cfg;
    int exitCode = 0;
    qxcli::LoadResult lr = qxcli::LoadConfig(argc, argv, &cfg, &exitCode);
    if (lr == qxcli::LoadResult::NewIdentity) {
        std::string fingerprint, err;
        if (!qxsrv::NewIdentity(cfg.newIdentity, qxsrv::kClientIdentityName, &fingerprint, &err)) {
            std::fprintf(stderr, "P2PTunnelAgent: --new-identity: %s\n", err.c_str());
            return 2;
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
    std::string clientNote;
    if (!cfg.identity.empty()) {
        std::string fingerprint, err;
        if (!qxsrv::LoadIdentity(cfg.identity, "", &fingerprint, &err)) {
            std::fprintf(stderr, "P2PTunnelAgent: %s: %s\n", cfg.identitySetting.c_str(),
                         err.c_str());
            return 2;
        }
        // The transport reads its client identity from here (a path, not a
        // secret); the init text stays as it is.
        if (!qxapp::os::SetEnv(kClientIdentityEnv, cfg.identity)) {
            std::fprintf(stderr, "P2PTunnelAgent: cannot set %s\n", kClientIdentityEnv);
            return 2;
        }
        clientNote = "client identity " + cfg.identity + ", fingerprint " + fingerprint;
    }
    if (!CheckLocalPorts(cfg)) return 2;

    qxcli::LogFile logFile;
    std::string logNote;
    if (!cfg.logFile.empty()) {
        std::string err;
        if (!logFile.Open(cfg.logFile, &err)) {
            if (cfg.logFileGiven) {
                std::fprintf(stderr, "P2PTunnelAgent: --log-file: %s\n", err.c_str());
                return 2;
            }
            logNote = "no log file (" + err + "); give --log-file PATH, or -v to see the log";
        } else if (cfg.verbosity == 0) {
            logNote = "the library's log goes to " + cfg.logFile + " (-v shows it here)";
        }
    }

    qxapp::os::BlockStopRequests();

    Console console;
    qxcli::ConsoleOptions copt;
    copt.verbosity = cfg.verbosity;
    copt.logFile = &logFile;
    if (!console.Start(copt)) {
        std::fprintf(stderr, "P2PTunnelAgent: cannot set up the output relay\n");
        return 2;
    }
    if (!clientNote.empty()) console.Note(clientNote);
    if (!logNote.empty()) console.Note(logNote);
    for (const qxcli::Device &d : cfg.devices)
        if (d.maps.empty())
            console.Note(d.did + ": no port mapping (-L LOCAL:REMOTE, or forward in the "
                                 "configuration): the tunnel will carry nothing");
    int rc = 0;
    bool forced = false, stopRequested = false;
    {
        Agent agent(cfg, console);
        for (;;) {
            if (!agent.Step()) {
                console.Note("no device left, exiting", true);
                rc = agent.OnlyConfigErrors() ? 2 : 1;
                break;
            }
            int sig = qxapp::os::WaitStopRequest(kTickMs);
            if (sig == 0) continue;
            console.Note("stopping...");
            stopRequested = true;
            const uint64_t stopAt = NowMs();
            const int base = console.ExitLines();
            const int running = agent.DisconnectAll();
            // The connections' threads end by themselves; one still inside
            // a transport call (a connect in progress) is left to the
            // process's end.
            while (console.ExitLines() < base + running && NowMs() - stopAt < kStopGraceMs) {
                if (qxapp::os::WaitStopRequest(10) != 0) {
                    console.Abandon();
                    console.Final("P2PTunnelAgent: stopped at once (second stop request)");
                    qxapp::os::ExitNow(kForcedExitCode);
                }
            }
            forced = console.ExitLines() < base + running;
            break;
        }
    }
    for (qxcli::Device &d : cfg.devices) {
        qxapp::Wipe(d.password);
        qxapp::Wipe(d.aesKey);
    }
    if (forced) {
        // Nothing may be written once the process ends under the library's
        // threads: their outputs go nowhere from here, and _exit runs no
        // destructor they could race with.
        console.Abandon();
        console.Final("P2PTunnelAgent: stopped");
        qxapp::os::ExitNow(rc);
    }
    if (stopRequested) console.Note("stopped");
    console.Stop();
    return rc;
}

// The peer-to-peer path: rendezvous (pl_rendezvous), ICE (pl_ice) and a
// QUIC session (pl_quic) put together behind SessionApi. See pl_p2p.h.
//
// DESIGN
// - Process-wide state (Shared) under one mutex: the ICE loop (started on
//   first use), the client's broker connection (made by the first p2p
//   Connect, kept for later ones while the settings stay the same), and the
//   device endpoint. The mutex is held for lookups and swaps only, never
//   across a rendezvous, ICE or QUIC wait.
// - A QUIC session owns its ICE agent and path (QuicApi): the session goes
//   first, then the path, then the agent, as pl_quic.h and pl_ice.h ask.
// - Device: offers arrive on libnats' delivery thread (Device::OnOffer). It
//   gathers, signs and answers at once (a client's retry with the same
//   nonce gets the answer it was sent before, from `recent_`); the ICE
//   checks and the QUIC handshake then run on a thread of their own per
//   offer (at most kMaxInFlight at once: more are refused busy), which
//   hands the session to deliver. Stop ends the endpoint first (no more
//   offers), then waits for those threads.
// - TURN: static settings (turn servers and a long-term credentials file)
//   are read when the path starts (device) or at each connect (client).
//   Without them, and with a broker, the credential service on the broker
//   is asked (pl_turn.h): the client at each connect, reusing a grant for
//   the first half of its ttl (kept in Shared); the device on its watcher
//   thread ahead of any offer, again at half the ttl, so an answer never
//   waits for the service. Allocations made with a grant outlive it: a
//   session keeps its relay past the credential's expiry (coturn checks
//   the expiry when an allocation is made, not when it is refreshed), and
//   only new allocations need a fresh grant.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "annotated_mutex.h"
#include "pl_ice.h"
#include "pl_os.h"
#include "pl_p2p.h"
#include "pl_quic.h"
#include "pl_rendezvous.h"
#include "pl_signal.h"
#include "pl_tls.h"
#include "pl_turn.h"

namespace pl::p2p {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kSliceMs = 50;             // between cancel checks
constexpr int kHandshakeMs = 5000;       // QUIC handshake, once ICE has a pair
constexpr int kDeviceIceWaitMs = 10000;  // device: ICE checks after the answer went out
constexpr milliseconds kDeviceGatherTimeout{800};
constexpr size_t kMaxInFlight = 16;  // device: offers between answer and session
constexpr size_t kMaxRecent = 256;   // device: answered nonces kept for retries
constexpr auto kRecentFor = std::chrono::seconds(30);
// Device: after a failed credential request, the next one waits this long,
// doubling up to the cap.
constexpr auto kTurnRetryFirst = std::chrono::seconds(2);
constexpr auto kTurnRetryMax = std::chrono::seconds(60);
// Test hook: relayed candidates only, so that two peers on one host take
// the relay (set in the environment before PeerLink_Initialize).
constexpr char kRelayOnlyEnv[] = "PEERLINK_TEST_RELAY_ONLY";

class QuicApi final : public SessionApi {
   public:
    QuicApi(std::unique_ptr<nat::IceAgent> agent, std::unique_ptr<nat::IceDatagramPath> path,
            std::unique_ptr<nat::QuicSession> s, bool device)
        : agent_(std::move(agent)), path_(std::move(path)), s_(std::move(s)), device_(device) {}
    ~QuicApi() override {
        s_.reset();
        path_.reset();
        agent_.reset();
    }
    int32_t Write(uint8_t ch, const char *buf, int32_t len) override {
        return s_->Write(ch, buf, len);
    }
    int32_t Read(uint8_t ch, char *buf, int32_t *size, int32_t timeoutMs) override {
        return s_->Read(ch, buf, size, timeoutMs);
    }
    int32_t CheckBuffer(uint8_t ch, uint32_t *writeSize, uint32_t *readSize) override {
        return s_->CheckBuffer(ch, writeSize, readSize);
    }
    int32_t Check(st_PeerLink_SessionInfo *info) override { return s_->Check(info); }
    int32_t Wait(uint8_t readMask, uint8_t writeMask, uint32_t writeLimit, int32_t timeoutMs,
                 uint16_t *ready) override {
        return s_->Wait(readMask, writeMask, writeLimit, timeoutMs, ready);
    }
    void Close() override { s_->Close(); }
    void ForceClose() override { s_->ForceClose(); }
    bool IsDevice() const override { return device_; }

   private:
    std::unique_ptr<nat::IceAgent> agent_;
    std::unique_ptr<nat::IceDatagramPath> path_;
    std::unique_ptr<nat::QuicSession> s_;
    const bool device_;
};

class Device;

struct Shared {
    qx::Mutex mu;
    std::shared_ptr<nat::IceLoop> loop;
    std::shared_ptr<nat::ClientEndpoint> client;
    std::string clientKey;  // the settings client was made with
    std::unique_ptr<Device> device;
    // The client's last credential grant, reused until grantUntil (from
    // the broker connection of clientKey).
    std::vector<nat::IceServer> grant GUARDED_BY(mu);
    Clock::time_point grantUntil GUARDED_BY(mu);
};

Shared &S() {
    static Shared *s = new Shared;  // never destroyed: threads may outlive exit
    return *s;
}

std::shared_ptr<nat::IceLoop> Loop() {
    Shared &s = S();
    qx::MutexLock lk(&s.mu);
    if (!s.loop) s.loop = std::make_shared<nat::IceLoop>();
    return s.loop;
}

std::string Ipv4Text(uint32_t addrBe) {
    const auto *a = reinterpret_cast<const uint8_t *>(&addrBe);
    char buf[20];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
}

// STUN servers by name or number, resolved now (libnice takes numbers).
// Host candidates come from this host's IPv4 interfaces only: the session
// record holds IPv4 addresses (and loopback is used only when nothing else
// is up, as NetworkDetect reports it).
bool MakeIceConfig(const P2pSettings &s, nat::IceConfig *out, std::string *err) {
    nat::IceConfig c;
    for (uint32_t a : os::Ipv4Interfaces()) c.local_addresses.push_back(Ipv4Text(a));
    for (const HostPort &hp : s.stun) {
        os::Endpoint ep;
        // One name that does not resolve fails the whole configuration, and *out stays as it was;
        // Connect and StartDevice then return PEERLINK_ERR_INVALID_INIT.
        if (!os::ResolveIpv4(hp.host, hp.port, &ep)) {
            *err = "stun server " + hp.host + ": the name does not resolve";
            return false;
        }
        nat::IceServer srv;
        srv.host = Ipv4Text(ep.addr);
        srv.port = hp.port;
        c.stun.push_back(srv);
    }
    *out = std::move(c);
    return true;
}

std::string ServerText(const std::string &host, uint16_t port, bool tcp) {
    return host + ":" + std::to_string(port) + (tcp ? "?transport=tcp" : "");
}

// The IceServer for a TURN server named by host (a name is resolved now:
// libnice takes numbers). false with *err when the name does not resolve.
bool TurnServerFor(const std::string &host, uint16_t port, bool tcp, const std::string &user,
                   const std::string &password, nat::IceServer *out, std::string *err) {
    os::Endpoint ep;
    if (!os::ResolveIpv4(host, port, &ep)) {
        *err = "turn server " + ServerText(host, port, tcp) + ": the name does not resolve";
        return false;
    }
    out->host = Ipv4Text(ep.addr);
    out->port = port;
    out->transport = tcp ? nat::IceServer::Transport::kTcp : nat::IceServer::Transport::kUdp;
    out->username = user;
    out->password = password;
    return true;
}

// The static TURN settings (turn servers and turn_credentials, together).
// true with *out empty when there are none; false with *err for a setting
// that is unusable. A server whose name does not resolve now is left out
// with a line (the others still relay).
bool StaticTurn(const P2pSettings &s, std::vector<nat::IceServer> *out, std::string *err) {
    out->clear();
    if (s.turn.empty() && s.turnCredentials.empty()) return true;
    if (s.turn.empty() || s.turnCredentials.empty()) {
        *err = s.turn.empty()
                   ? "turn_credentials needs the TURN servers (turn) it is for"
                   : "turn needs turn_credentials (the long-term TURN user and password)";
        return false;
    }
    if (s.turn.size() > nat::kMaxTurnUris) {
        *err = "turn: at most " + std::to_string(nat::kMaxTurnUris) + " servers";
        return false;
    }
    nat::BrokerCredentials c;
    if (!nat::LoadCredentials(s.turnCredentials, &c, err, "turn_credentials")) return false;
    for (const TurnServer &t : s.turn) {
        nat::IceServer srv;
        std::string why;
        if (TurnServerFor(t.addr.host, t.addr.port, t.tcp, c.user, c.password, &srv, &why))
            out->push_back(std::move(srv));
        else
            NoticeLine("%s: left out", why.c_str());
    }
    std::fill(c.password.begin(), c.password.end(), '\0');
    return true;
}

// The servers of a credential service's grant. Names that do not resolve
// are left out (with a line); false with *why when none is left.
bool GrantServers(const nat::TurnGrant &g, std::vector<nat::IceServer> *out, std::string *why) {
    out->clear();
    for (const nat::TurnUri &u : g.uris) {
        nat::IceServer srv;
        std::string err;
        if (TurnServerFor(u.host, u.port, u.tcp, g.username, g.password, &srv, &err))
            out->push_back(std::move(srv));
        else
            NoticeLine("TURN credentials from the broker: %s: left out", err.c_str());
    }
    if (out->empty()) *why = "no TURN server of the grant resolves";
    return !out->empty();
}

// One request to the credential service through endpoint ep (a client or
// device endpoint). true with *servers and *ttl; false with *why.
template <typename Endpoint>
bool AskTurn(Endpoint &ep, std::vector<nat::IceServer> *servers, int *ttl, std::string *why) {
    std::string reply;
    nat::TurnGrant g;
    if (!ep.RequestTurnCredentials(&reply, why) || !nat::DecodeTurnGrant(reply, &g, why))
        return false;
    std::fill(reply.begin(), reply.end(), '\0');
    *ttl = g.ttlSec;
    bool ok = GrantServers(g, servers, why);
    std::fill(g.password.begin(), g.password.end(), '\0');
    return ok;
}

void NoticeNoTurn(const std::string &why) {
    NoticeLine("no TURN credentials from the broker (%s): direct candidates only", why.c_str());
}

// Says which TURN servers gave no relayed candidate, after Gather.
void NoticeMissingRelays(const nat::IceAgent &agent, const char *who) {
    std::vector<std::string> missing = agent.MissingRelays();
    if (missing.empty()) return;
    std::string list;
    for (const auto &m : missing) list += (list.empty() ? "" : ", ") + m;
    NoticeLine(
        "%s: no relayed candidate from TURN server %s (credentials refused, or the server "
        "is down or unreachable); ICE goes on without it",
        who, list.c_str());
}

bool RelayOnly() {
    std::string v;
    return os::GetEnv(kRelayOnlyEnv, &v) && v == "1";
}

// The TURN servers into c, and what they need: libnice reaches a server on
// this host's loopback only from a loopback host candidate (from an
// interface's address nothing went out), so 127.0.0.1 joins the local
// addresses then. Relay-only in the test hook's environment.
void SetTurn(nat::IceConfig *c, std::vector<nat::IceServer> turn) {
    c->turn = std::move(turn);
    bool loop = false;
    for (const auto &t : c->turn) loop = loop || t.host.rfind("127.", 0) == 0;
    if (loop && std::find(c->local_addresses.begin(), c->local_addresses.end(), "127.0.0.1") ==
                    c->local_addresses.end())
        c->local_addresses.push_back("127.0.0.1");
    c->force_relay = !c->turn.empty() && RelayOnly();
}

bool MakeBrokerConfig(const P2pSettings &s, nat::BrokerConfig *out, std::string *err) {
    nat::BrokerSettings b;
    for (const auto &u : s.brokerUrls)
        if (!b.Set("broker_url", u, err)) return false;
    if (!s.brokerCa.empty() && !b.Set("broker_ca", s.brokerCa, err)) return false;
    if (!s.brokerCredentials.empty() && !b.Set("broker_credentials", s.brokerCredentials, err))
        return false;
    return b.Finish(out, err);
}

// Tells whether the kept broker connection fits the settings of a new Connect. STUN servers are
// left out because they play no part in that connection. The URLs count in their order: the same
// two swapped make another key.
std::string SettingsKey(const P2pSettings &s) {
    std::string k;
    for (const auto &u : s.brokerUrls) k += u + ",";
    return k + "|" + s.brokerCa + "|" + s.brokerCredentials;
}

int32_t FromRdv(nat::RdvResult r) {
    switch (r) {
        case nat::RdvResult::kOk:
            return 0;
        case nat::RdvResult::kBadDid:
            return PEERLINK_ERR_INVALID_ARG;
        case nat::RdvResult::kDeviceOffline:
            return PEERLINK_ERR_DEVICE_OFFLINE;
        case nat::RdvResult::kNotAnswering:
            return PEERLINK_ERR_NOT_ANSWERING;
        case nat::RdvResult::kTooLarge:
            return PEERLINK_ERR_PROTOCOL;
        default:
            return PEERLINK_ERR_BROKER;
    }
}

// The switch has no default, so that a compiler can warn when QuicResult gains a value; the return
// after it serves values outside the list.
int32_t FromQuic(nat::QuicResult r) {
    switch (r) {
        case nat::QuicResult::kOk:
            return 0;
        case nat::QuicResult::kInvalidArg:
            return PEERLINK_ERR_INVALID_ARG;
        case nat::QuicResult::kNoIdentity:
            return PEERLINK_ERR_NO_IDENTITY;
        case nat::QuicResult::kNoResources:
            return PEERLINK_ERR_NO_RESOURCES;
        case nat::QuicResult::kTimeout:
            return PEERLINK_ERR_TIME_OUT;
        case nat::QuicResult::kKeyMismatch:
            return PEERLINK_ERR_KEY_MISMATCH;
        case nat::QuicResult::kRefused:
            return PEERLINK_ERR_CLIENT_REFUSED;
        case nat::QuicResult::kTls:
            return PEERLINK_ERR_TLS;
        case nat::QuicResult::kPathDown:
            return PEERLINK_ERR_NO_PATH;
        case nat::QuicResult::kClosed:
            return PEERLINK_ERR_UNREACHABLE;
    }
    return PEERLINK_ERR_TLS;
}

bool ReadFile(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

// The client's broker connection for these settings: the one kept, or a
// new one.
int32_t ClientFor(const P2pSettings &s, std::shared_ptr<nat::ClientEndpoint> *out) {
    const std::string key = SettingsKey(s);
    {
        qx::MutexLock lk(&S().mu);
        if (S().client && S().clientKey == key) {
            *out = S().client;
            return 0;
        }
    }
    nat::BrokerConfig bc;
    std::string err;
    if (!MakeBrokerConfig(s, &bc, &err)) {
        NoticeLine("broker settings: %s", err.c_str());
        return PEERLINK_ERR_BROKER;
    }
    nat::RdvResult res = nat::RdvResult::kOk;
    std::shared_ptr<nat::ClientEndpoint> c = nat::ClientEndpoint::Connect(bc, &res, &err);
    if (!c) {
        NoticeLine("broker: %s", err.c_str());
        return res == nat::RdvResult::kNotAuthorised ? PEERLINK_ERR_BROKER_REFUSED
               : res == nat::RdvResult::kTlsFailed   ? PEERLINK_ERR_BROKER_TLS
                                                     : PEERLINK_ERR_BROKER;
    }
    qx::MutexLock lk(&S().mu);
    S().client = c;
    S().clientKey = key;
    S().grant.clear();  // it came through the connection replaced here
    *out = std::move(c);
    return 0;
}

// The client's TURN servers from the credential service: the grant kept
// from an earlier connect while in the first half of its ttl, else a new
// one; none (with a line) when the service does not give one.
std::vector<nat::IceServer> ClientTurn(nat::ClientEndpoint &client) {
    {
        qx::MutexLock lk(&S().mu);
        if (!S().grant.empty() && Clock::now() < S().grantUntil) return S().grant;
    }
    std::vector<nat::IceServer> servers;
    int ttl = 0;
    std::string why;
    if (!AskTurn(client, &servers, &ttl, &why)) {
        NoticeNoTurn(why);
        return {};
    }
    qx::MutexLock lk(&S().mu);
    S().grant = servers;
    S().grantUntil = Clock::now() + std::chrono::milliseconds(ttl * 500);
    return servers;
}

// Both converters fill the fields by position. ufrag, pwd and candidates must keep one order in
// both structs, or the two strings would change places without a compile error.
nat::IceParams ToParams(const nat::IceDescription &d) {
    return {d.ufrag, d.pwd, d.candidates};
}
nat::IceDescription ToDescription(const nat::IceParams &p) {
    return {p.ufrag, p.pwd, p.candidates};
}

// Waits for ICE to nominate a pair, in slices so that stop is seen.
nat::IceResult WaitPair(nat::IceAgent &agent, Clock::time_point deadline,
                        const std::function<bool()> &stop, nat::IcePair *pair) {
    for (;;) {
        // With 120 ms left, the waits are 50, 50 and about 20 ms, and stop is asked after each one
        // that times out. A stop comes back as kTimedOut too, so a caller that must tell the two
        // apart has to ask its own flag, as Connect does.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return nat::IceResult::kTimedOut;
        nat::IceResult r = agent.WaitConnected(std::min(left, milliseconds(kSliceMs)), pair);
        if (r != nat::IceResult::kTimedOut) return r;
        if (stop()) return nat::IceResult::kTimedOut;
    }
}

// ---- device -------------------------------------------------------------------

class Device {
   public:
    // ice.turn holds the static TURN servers; askTurn: none are
    // configured, so the broker's credential service is asked.
    Device(DeviceArgs a, std::unique_ptr<nat::DeviceSigner> signer, std::string pem,
           nat::IceConfig ice, std::shared_ptr<nat::IceLoop> loop, bool askTurn)
        : a_(std::move(a)),
          signer_(std::move(signer)),
          pem_(std::move(pem)),
          ice_(std::move(ice)),
          loop_(std::move(loop)),
          askTurn_(askTurn) {}

    ~Device() {
        {
            qx::MutexLock lk(&mu_);
            stopping_ = true;
            cv_.NotifyAll();
        }
        if (watcher_.joinable()) watcher_.join();
        ep_.reset();  // no offer handler runs after this
        qx::MutexLock lk(&mu_);
        cv_.Wait(mu_, [&]() REQUIRES(mu_) { return inFlight_ == 0; });
    }

    bool Start(const nat::BrokerConfig &bc, std::string *err) {
        nat::RdvResult res = nat::RdvResult::kOk;
        // The handler can run on another thread before Start returns and ep_ is assigned, so
        // OnOffer must not use ep_.
        ep_ = nat::DeviceEndpoint::Start(
            bc, a_.did, [this](std::string_view offer) { return OnOffer(offer); }, &res, err);
        if (!ep_) return false;
        watcher_ = std::thread([this] { Watch(); });
        return true;
    }

    bool Registered() const { return ep_ && ep_->Registered(); }

   private:
    // One line each time the registration comes or goes (an operator's view
    // of what PeerLink_LoginStatus_Check reports).
    void Watch() {
        bool was = false;
        qx::MutexLock lk(&mu_);
        while (!stopping_) {
            lk.Unlock();
            bool now = ep_->Registered();
            if (now && askTurn_) RefreshTurn(false);
            if (now != was) {
                if (now)
                    NoticeLine("device %s: registered with the broker at %s", a_.did.c_str(),
                               ep_->ConnectedUrl().c_str());
                else
                    NoticeLine(
                        "device %s: not registered with the broker (%s)", a_.did.c_str(),
                        ep_->LastError().empty() ? "connection lost" : ep_->LastError().c_str());
                was = now;
            }
            lk.Lock();
            cv_.WaitFor(mu_, milliseconds(100), [&]() REQUIRES(mu_) { return stopping_; });
        }
    }

    std::string OnOffer(std::string_view bytes) {
        nat::Offer offer;
        if (nat::DecodeOffer(bytes, &offer) != nat::SignalResult::kOk)
            return nat::EncodeRefusal(nat::RefusalReason::kBadOffer);
        {
            qx::MutexLock lk(&mu_);
            auto now = Clock::now();
            for (auto it = recent_.begin(); it != recent_.end();)
                it = now - it->second.at > kRecentFor ? recent_.erase(it) : std::next(it);
            auto it = recent_.find(offer.nonce);
            if (it != recent_.end()) return it->second.reply;  // a retry of one we answered
            if (stopping_ || inFlight_ >= kMaxInFlight || recent_.size() >= kMaxRecent)
                return nat::EncodeRefusal(nat::RefusalReason::kBusy);
            ++inFlight_;
        }
        std::string reply;
        std::unique_ptr<nat::IceAgent> agent = Answer(bytes, &reply);
        qx::MutexLock lk(&mu_);
        if (!agent) {
            --inFlight_;
            cv_.NotifyAll();
            return reply;
        }
        recent_[offer.nonce] = {reply, Clock::now()};
        try {
            std::thread([this, ag = agent.release(), remote = offer.ice]() mutable {
                Finish(std::unique_ptr<nat::IceAgent>(ag), remote);
            }).detach();
        } catch (...) {
            --inFlight_;
            cv_.NotifyAll();
            return nat::EncodeRefusal(nat::RefusalReason::kInternal);
        }
        return reply;
    }

    // The credential service's grant, when it is due (or, with first, when
    // none was asked for yet): asked at once, then at half its ttl; after a
    // failure again kTurnRetryFirst later, doubling. A grant past its
    // expiry is dropped. One line when the grant comes and when it fails
    // (not on every refresh or retry). Watcher thread, or the first offer.
    void RefreshTurn(bool first) {
        qx::MutexLock ask(&askMu_);
        const auto now = Clock::now();
        {
            qx::MutexLock lk(&mu_);
            if (first ? asked_ : now < nextAsk_) return;
            asked_ = true;
        }
        std::vector<nat::IceServer> servers;
        int ttl = 0;
        std::string why;
        bool ok = AskTurn(*ep_, &servers, &ttl, &why);
        qx::MutexLock lk(&mu_);
        if (ok) {
            if (!turnOk_)
                NoticeLine("device %s: TURN credentials from the broker: %zu server%s, valid %d s",
                           a_.did.c_str(), servers.size(), servers.size() == 1 ? "" : "s", ttl);
            turnOk_ = true;
            turn_ = std::move(servers);
            turnUntil_ = now + std::chrono::seconds(ttl);
            nextAsk_ = now + std::chrono::milliseconds(ttl * 500);
            retry_ = kTurnRetryFirst;
            return;
        }
        if (turnOk_ || !turnFailed_) NoticeNoTurn(why);
        turnOk_ = false;
        turnFailed_ = true;
        if (now >= turnUntil_) turn_.clear();
        nextAsk_ = now + retry_;
        retry_ = std::min<Clock::duration>(retry_ * 2, kTurnRetryMax);
    }

    nat::IceConfig IceForOffer() {
        if (askTurn_) RefreshTurn(true);
        nat::IceConfig c = ice_;
        qx::MutexLock lk(&mu_);
        if (askTurn_)
            SetTurn(&c, Clock::now() < turnUntil_ ? turn_ : std::vector<nat::IceServer>{});
        else
            SetTurn(&c, ice_.turn);
        return c;
    }

    // Gathers and signs the answer. Null agent with *reply a refusal on failure.
    std::unique_ptr<nat::IceAgent> Answer(std::string_view offer, std::string *reply) {
        nat::IceResult ir = nat::IceResult::kOk;
        auto agent =
            nat::IceAgent::Create(loop_, nat::IceAgent::Role::kControlled, IceForOffer(), &ir);
        nat::IceDescription local;
        if (agent && (ir = agent->Gather()) == nat::IceResult::kOk)
            ir = agent->LocalDescription(&local);
        if (agent) NoticeMissingRelays(*agent, ("device " + a_.did).c_str());
        if (!agent || ir != nat::IceResult::kOk) {
            NoticeLine("peer-to-peer offer: ICE could not start (%s)", nat::IceResultName(ir));
            *reply = nat::EncodeRefusal(nat::RefusalReason::kInternal);
            return nullptr;
        }
        nat::SignalResult sr = signer_->Sign(offer, ToParams(local), reply);
        if (sr != nat::SignalResult::kOk) {
            NoticeLine("peer-to-peer offer: the answer could not be signed (%s)",
                       nat::SignalResultText(sr));
            *reply = nat::EncodeRefusal(nat::RefusalReason::kInternal);
            return nullptr;
        }
        return agent;
    }

    // The rest of one offer, on its own thread: ICE checks, QUIC, delivery.
    void Finish(std::unique_ptr<nat::IceAgent> agent, const nat::IceParams &remote) {
        std::string why;
        nat::IcePair pair;
        nat::IceResult ir = agent->SetRemote(ToDescription(remote), &why);
        if (ir == nat::IceResult::kOk)
            ir = WaitPair(
                *agent, Clock::now() + milliseconds(kDeviceIceWaitMs),
                [this] {
                    qx::MutexLock lk(&mu_);
                    return stopping_;
                },
                &pair);
        std::unique_ptr<nat::IceDatagramPath> path;
        if (ir == nat::IceResult::kOk) path = agent->OpenPath();
        if (!path) {
            NoticeIce(ir, why);
        } else {
            nat::QuicConfig qc;
            qc.device = true;
            qc.did = a_.did;
            qc.identityPem = pem_;
            qc.keepaliveMs = a_.keepaliveSec * 1000;
            qc.timeoutMs = a_.timeoutSec * 1000;
            qc.handshakeTimeoutMs = kHandshakeMs;
            const nat::PathInfo at = path->Info();
            if (a_.clientPolicy)
                qc.clientPolicy = [this, at](const std::string &fp) {
                    return a_.clientPolicy(fp, at.remote, at.relayed);
                };
            nat::QuicResult qr = nat::QuicResult::kOk;
            auto s = nat::QuicSession::Open(path.get(), std::move(qc), &qr);
            if (!s) {
                if (qr != nat::QuicResult::kRefused)  // the policy logged that one
                    NoticeLine("peer-to-peer client at %s: the QUIC handshake failed (%s)",
                               pair.remote_text.c_str(), nat::QuicResultText(qr));
            } else {
                auto api = std::make_shared<QuicApi>(std::move(agent), std::move(path),
                                                     std::move(s), true);
                if (!a_.deliver(api)) api->ForceClose();
            }
        }
        qx::MutexLock lk(&mu_);
        --inFlight_;
        cv_.NotifyAll();
    }

    static void NoticeIce(nat::IceResult ir, const std::string &why) {
        NoticeLine("peer-to-peer client: no ICE path (%s%s%s)", nat::IceResultName(ir),
                   why.empty() ? "" : ": ", why.c_str());
    }

    // at is the time of the first answer. A retry does not renew it, so an entry expires after
    // kRecentFor however often it is asked for.
    struct Recent {
        std::string reply;
        Clock::time_point at;
    };

    const DeviceArgs a_;
    const std::unique_ptr<nat::DeviceSigner> signer_;
    const std::string pem_;
    const nat::IceConfig ice_;
    const std::shared_ptr<nat::IceLoop> loop_;
    const bool askTurn_;
    std::unique_ptr<nat::DeviceEndpoint> ep_;
    std::thread watcher_;
    qx::Mutex askMu_;  // one credential request at a time; taken before mu_
    qx::Mutex mu_;
    qx::CondVar cv_;
    bool asked_ GUARDED_BY(mu_) = false;
    bool turnOk_ GUARDED_BY(mu_) = false, turnFailed_ GUARDED_BY(mu_) = false;
    std::vector<nat::IceServer> turn_ GUARDED_BY(mu_);
    Clock::time_point turnUntil_ GUARDED_BY(mu_), nextAsk_ GUARDED_BY(mu_);
    Clock::duration retry_ GUARDED_BY(mu_) = kTurnRetryFirst;
    bool stopping_ GUARDED_BY(mu_) = false;
    size_t inFlight_ GUARDED_BY(mu_) = 0;
    std::map<std::array<uint8_t, 32>, Recent> recent_ GUARDED_BY(mu_);
};

}  // namespace

bool Available() {
    return true;
}

int32_t Connect(const P2pSettings &s, const ConnectArgs &a, std::shared_ptr<SessionApi> *out) {
    nat::DidCheck dc = nat::CheckDid(a.did);
    if (dc != nat::DidCheck::kOk) {
        NoticeLine("device %s: %s: it cannot be reached through the broker", a.did.c_str(),
                   nat::DidCheckText(dc));
        return PEERLINK_ERR_INVALID_ARG;
    }
    if (s.brokerUrls.empty()) {
        NoticeLine("device %s is reached by DID (p2p) but the directory names no broker_url",
                   a.did.c_str());
        return PEERLINK_ERR_BROKER;
    }
    auto cancelled = [&] { return a.cancel != nullptr && a.cancel->load(); };
    std::string clientPem;
    if (!a.clientIdentityFile.empty() && !ReadFile(a.clientIdentityFile, &clientPem)) {
        NoticeLine("the client identity %s cannot be read", a.clientIdentityFile.c_str());
        return PEERLINK_ERR_NO_IDENTITY;
    }
    nat::IceConfig ic;
    std::string err;
    if (!MakeIceConfig(s, &ic, &err)) {
        NoticeLine("%s", err.c_str());
        return PEERLINK_ERR_INVALID_INIT;
    }
    if (!StaticTurn(s, &ic.turn, &err)) {
        NoticeLine("%s", err.c_str());
        return PEERLINK_ERR_INVALID_INIT;
    }
    std::shared_ptr<nat::ClientEndpoint> client;
    if (int32_t rc = ClientFor(s, &client)) return rc;
    if (cancelled()) return PEERLINK_ERR_BREAK;
    SetTurn(&ic, s.turn.empty() ? ClientTurn(*client) : ic.turn);

    std::shared_ptr<nat::IceLoop> loop = Loop();
    nat::IceResult ir = nat::IceResult::kOk;
    auto agent = nat::IceAgent::Create(loop, nat::IceAgent::Role::kControlling, ic, &ir);
    nat::IceDescription local;
    if (agent && (ir = agent->Gather()) == nat::IceResult::kOk)
        ir = agent->LocalDescription(&local);
    if (agent) NoticeMissingRelays(*agent, ("device " + a.did).c_str());
    if (!agent || ir != nat::IceResult::kOk) {
        NoticeLine("device %s: ICE could not start (%s)", a.did.c_str(), nat::IceResultName(ir));
        return ir == nat::IceResult::kNoResources ? PEERLINK_ERR_NO_RESOURCES
                                                  : PEERLINK_ERR_NO_PATH;
    }
    nat::Offer offer;
    offer.ice = ToParams(local);
    std::string offerBytes;
    if (!nat::NewNonce(&offer.nonce)) return PEERLINK_ERR_NO_RESOURCES;
    nat::SignalResult sr = nat::EncodeOffer(offer, &offerBytes);
    if (sr != nat::SignalResult::kOk) {
        NoticeLine("device %s: the offer could not be made (%s)", a.did.c_str(),
                   nat::SignalResultText(sr));
        return PEERLINK_ERR_NO_PATH;
    }
    if (cancelled()) return PEERLINK_ERR_BREAK;
    std::string reply;
    nat::RdvResult rr = client->Request(a.did, offerBytes, &reply, &err);
    if (rr != nat::RdvResult::kOk) {
        if (rr != nat::RdvResult::kDeviceOffline && rr != nat::RdvResult::kNotAnswering)
            NoticeLine("device %s: broker: %s (%s)", a.did.c_str(), nat::RdvResultText(rr),
                       err.c_str());
        return FromRdv(rr);
    }
    // Nothing of the reply is used before it is checked against the pin.
    nat::Answer answer;
    nat::RefusalReason why = nat::RefusalReason::kInternal;
    sr = nat::VerifyReply(reply, offerBytes, a.did, a.pin, &answer, &why);
    switch (sr) {
        case nat::SignalResult::kOk:
            break;
        case nat::SignalResult::kRefused:
            return why == nat::RefusalReason::kBusy ? PEERLINK_ERR_DEVICE_BUSY
                                                    : PEERLINK_ERR_NOT_ANSWERING;
        case nat::SignalResult::kPinMismatch:
        case nat::SignalResult::kCertWrongDid:
        case nat::SignalResult::kBadSignature:
        case nat::SignalResult::kWrongOffer:
        case nat::SignalResult::kDidMismatch:
        case nat::SignalResult::kBadCertificate:
            NoticeLine(
                "device %s: the answer through the broker is not signed by the pinned "
                "key (%s): refused",
                a.did.c_str(), nat::SignalResultText(sr));
            return PEERLINK_ERR_KEY_MISMATCH;
        default:
            NoticeLine("device %s: the answer through the broker is malformed (%s)", a.did.c_str(),
                       nat::SignalResultText(sr));
            return PEERLINK_ERR_PROTOCOL;
    }
    std::string whyIce;
    ir = agent->SetRemote(ToDescription(answer.ice), &whyIce);
    nat::IcePair pair;
    if (ir == nat::IceResult::kOk) ir = WaitPair(*agent, a.deadline, cancelled, &pair);
    if (cancelled()) return PEERLINK_ERR_BREAK;
    std::unique_ptr<nat::IceDatagramPath> path;
    if (ir == nat::IceResult::kOk) path = agent->OpenPath();
    if (!path) {
        NoticeLine("device %s: no ICE path (%s%s%s)", a.did.c_str(), nat::IceResultName(ir),
                   whyIce.empty() ? "" : ": ", whyIce.c_str());
        return PEERLINK_ERR_NO_PATH;
    }
    nat::QuicConfig qc;
    qc.device = false;
    qc.did = a.did;
    qc.pin = a.pin;
    qc.identityPem = clientPem;
    qc.keepaliveMs = a.keepaliveSec * 1000;
    qc.timeoutMs = a.timeoutSec * 1000;
    qc.handshakeTimeoutMs = kHandshakeMs;
    nat::QuicResult qr = nat::QuicResult::kOk;
    auto qs = nat::QuicSession::Open(path.get(), std::move(qc), &qr);
    if (!qs) {
        NoticeLine("device %s: the QUIC handshake failed (%s)", a.did.c_str(),
                   nat::QuicResultText(qr));
        return FromQuic(qr);
    }
    *out = std::make_shared<QuicApi>(std::move(agent), std::move(path), std::move(qs), false);
    return 0;
}

int32_t StartDevice(const P2pSettings &s, const DeviceArgs &a) {
    {
        qx::MutexLock lk(&S().mu);
        if (S().device) return 0;
    }
    std::string err;
    nat::BrokerConfig bc;
    if (!MakeBrokerConfig(s, &bc, &err)) {
        NoticeLine("broker settings: %s", err.c_str());
        return PEERLINK_ERR_BROKER;
    }
    bc.notice = [](const std::string &line) { NoticeLine("%s", line.c_str()); };
    nat::IceConfig ic;
    if (!MakeIceConfig(s, &ic, &err)) {
        NoticeLine("%s", err.c_str());
        return PEERLINK_ERR_INVALID_INIT;
    }
    if (!StaticTurn(s, &ic.turn, &err)) {
        NoticeLine("%s", err.c_str());
        return PEERLINK_ERR_INVALID_INIT;
    }
    const bool askTurn = s.turn.empty();
    // The answer is gathered while the client waits (1.25 s an attempt): a
    // slow STUN server's candidate is left out rather than the answer late.
    ic.gather_timeout = kDeviceGatherTimeout;
    nat::SignalResult sr = nat::SignalResult::kOk;
    auto signer = nat::DeviceSigner::Load(a.identityFile, a.did, &sr, &err);
    std::string pem;
    if (!signer || !ReadFile(a.identityFile, &pem)) {
        NoticeLine("peer-to-peer path: %s", signer ? "the identity cannot be read" : err.c_str());
        return PEERLINK_ERR_NO_IDENTITY;
    }
    auto dev = std::make_unique<Device>(a, std::move(signer), std::move(pem), std::move(ic), Loop(),
                                        askTurn);
    if (!dev->Start(bc, &err)) {
        NoticeLine("broker: %s", err.c_str());
        return PEERLINK_ERR_BROKER;
    }
    qx::MutexLock lk(&S().mu);
    if (!S().device) S().device = std::move(dev);
    return 0;
}

int32_t LoginStatus(int8_t *status) {
    qx::MutexLock lk(&S().mu);
    if (!S().device) return PEERLINK_ERR_NOT_SUPPORTED;
    if (status != nullptr) *status = S().device->Registered() ? 1 : 0;
    return PEERLINK_ERR_OK;
}

void Stop() {
    std::unique_ptr<Device> dev;
    std::shared_ptr<nat::ClientEndpoint> client;
    std::shared_ptr<nat::IceLoop> loop;
    {
        qx::MutexLock lk(&S().mu);
        dev = std::move(S().device);
        client = std::move(S().client);
        S().clientKey.clear();
        S().grant.clear();
        loop = std::move(S().loop);
    }
    dev.reset();
    client.reset();
    if (loop) loop->Stop();
}

}  // namespace pl::p2p

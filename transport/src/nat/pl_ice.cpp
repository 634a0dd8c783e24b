// ICE over libnice: see pl_ice.h for the threads, locks and lifetimes.
#include "pl_ice.h"

#include "../pl_os.h"

#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

namespace pl::nat {

const char *IceResultName(IceResult r) {
    switch (r) {
        case IceResult::kOk:
            return "ok";
        case IceResult::kBadConfig:
            return "bad ICE configuration";
        case IceResult::kLoopDown:
            return "ICE loop not running";
        case IceResult::kNoResources:
            return "ICE agent could not be made";
        case IceResult::kNoCandidates:
            return "no local ICE candidate";
        case IceResult::kGatherTimeout:
            return "ICE gathering timed out";
        case IceResult::kBadDescription:
            return "bad remote ICE description";
        case IceResult::kWrongState:
            return "ICE call out of order";
        case IceResult::kFailed:
            return "ICE failed";
        case IceResult::kTimedOut:
            return "ICE timed out";
    }
    return "?";
}

// ---- IceLoop

IceLoop::IceLoop() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
}

IceLoop::~IceLoop() {
    Stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
}

IceResult IceLoop::Start() {
    qx::MutexLock lk(&mu_);
    if (running_) return IceResult::kOk;
    if (thread_.joinable()) return IceResult::kLoopDown;  // a Stop is under way
    try {
        thread_ = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error &) {
        return IceResult::kLoopDown;
    }
    loop_id_ = thread_.get_id();
    running_ = true;
    // Wait until the loop runs, so that a Stop right after cannot quit a
    // loop that has not started (g_main_loop_quit before run is lost).
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return in_loop_; });
    return IceResult::kOk;
}

void IceLoop::ThreadMain() {
    g_main_context_push_thread_default(ctx_);
    // The first thing the loop dispatches says it is running.
    GSource *s = g_idle_source_new();
    g_source_set_callback(
        s,
        [](gpointer p) -> gboolean {
            auto *self = static_cast<IceLoop *>(p);
            qx::MutexLock lk(&self->mu_);
            self->in_loop_ = true;
            self->cv_.NotifyAll();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(s, ctx_);
    g_source_unref(s);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
}

void IceLoop::Stop() {
    {
        qx::MutexLock lk(&mu_);
        if (!running_) return;
        running_ = false;  // no Run call queues anything from here on
        // Agents still closing (TURN deallocations) get a moment to finish
        // on the running loop; past it they are left to the context.
        cv_.WaitFor(mu_, std::chrono::seconds(2), [this]() REQUIRES(mu_) { return closing_ == 0; });
    }
    g_main_loop_quit(loop_);
    thread_.join();
    // Run what was queued before running_ went false: a Run caller waits
    // for it. Libnice's own sources are dispatched here too, harmlessly.
    g_main_context_acquire(ctx_);
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_release(ctx_);
    DrainCalls(this);
    qx::MutexLock lk(&mu_);
    thread_ = std::thread();
    in_loop_ = false;
    loop_id_ = std::thread::id();
}

bool IceLoop::OnLoopThread() const {
    qx::MutexLock lk(&mu_);
    return running_ && std::this_thread::get_id() == loop_id_;
}

void IceLoop::CloseAgent(NiceAgent *agent) {
    {
        qx::MutexLock lk(&mu_);
        ++closing_;
    }
    nice_agent_close_async(
        agent,
        [](GObject *src, GAsyncResult *, gpointer p) {
            g_object_unref(src);
            auto *self = static_cast<IceLoop *>(p);
            qx::MutexLock lk(&self->mu_);
            --self->closing_;
            self->cv_.NotifyAll();
        },
        this);
}

// A call queued by Run. The queue and the done flags live under mu_, so the
// hand-over to the loop thread is ordered by a mutex of ours (GLib's own
// locks are futexes a race detector cannot see).
struct IceLoop::Call {
    const std::function<void()> *fn;
    bool done = false;
};

bool IceLoop::Run(const std::function<void()> &fn) {
    if (OnLoopThread()) {
        fn();
        return true;
    }
    Call call{&fn};
    qx::MutexLock lk(&mu_);
    if (!running_) return false;
    calls_.push_back(&call);
    if (!wake_pending_) {
        wake_pending_ = true;
        GSource *s = g_idle_source_new();
        g_source_set_priority(s, G_PRIORITY_HIGH);
        g_source_set_callback(s, &IceLoop::DrainCalls, this, nullptr);
        g_source_attach(s, ctx_);
        g_source_unref(s);
    }
    done_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return call.done; });
    return true;
}

gboolean IceLoop::DrainCalls(gpointer p) {
    auto *self = static_cast<IceLoop *>(p);
    qx::MutexLock lk(&self->mu_);
    while (!self->calls_.empty()) {
        Call *c = self->calls_.front();
        self->calls_.pop_front();
        lk.Unlock();
        (*c->fn)();
        lk.Lock();
        c->done = true;
        self->done_cv_.NotifyAll();
    }
    self->wake_pending_ = false;
    return G_SOURCE_REMOVE;
}

// ---- the agent's core

struct IceCore {
    std::shared_ptr<IceLoop> loop;
    IceAgent::Role role = IceAgent::Role::kControlling;
    IceConfig config;
    NiceAgent *agent = nullptr;
    guint stream = 0;

    // Written by the signal handlers on the loop thread.
    qx::Mutex mu;
    qx::CondVar cv;
    bool gather_started GUARDED_BY(mu) = false;
    bool gathering_done GUARDED_BY(mu) = false;
    bool remote_set GUARDED_BY(mu) = false;
    bool ready GUARDED_BY(mu) = false;
    bool failed GUARDED_BY(mu) = false;
    bool have_pair GUARDED_BY(mu) = false;
    bool path_opened GUARDED_BY(mu) = false;  // OpenPath gives out one path
    IcePair pair GUARDED_BY(mu);

    // The path's receiving end (lock order: sink_mu, then mu).
    qx::Mutex sink_mu ACQUIRED_BEFORE(mu);
    DatagramSink *sink GUARDED_BY(sink_mu) = nullptr;
    // Before a sink is set, bounded.
    std::deque<std::vector<uint8_t>> early GUARDED_BY(sink_mu);
    bool down_pending GUARDED_BY(sink_mu) = false;  // down, not yet told to a sink
    bool down_told GUARDED_BY(sink_mu) = false;
    // Hands early datagrams / down to a new sink.
    GSource *flush GUARDED_BY(sink_mu) = nullptr;
    std::atomic<bool> down{false};

    ~IceCore();
    void Teardown();
    void MarkDown();
    void ScheduleFlushLocked() REQUIRES(sink_mu);
};

namespace {

constexpr guint kComponent = 1;

bool IsIceChars(const std::string &s) {
    for (unsigned char c : s) {
        if (!(std::isalnum(c) || c == '+' || c == '/')) return false;
    }
    return true;
}

bool IsPrintable(const std::string &s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

bool IsNumericAddress(const std::string &s) {
    if (s.empty() || s.size() > 64) return false;
    NiceAddress a;
    nice_address_init(&a);
    return nice_address_set_from_string(&a, s.c_str()) != FALSE;
}

// A peer may name only unicast addresses: no wildcard, broadcast or
// multicast destination for our checks and datagrams.
bool IsUnicast(const NiceAddress &a) {
    if (nice_address_ip_version(&a) == 4) {
        uint32_t v = ntohl(a.s.ip4.sin_addr.s_addr);
        return v != 0 && v != 0xffffffffu && (v >> 28) != 0xe;
    }
    const uint8_t *b = a.s.ip6.sin6_addr.s6_addr;
    static const uint8_t zero[16] = {};
    return b[0] != 0xff && std::memcmp(b, zero, 16) != 0;
}

const char *TypeName(NiceCandidateType t) {
    switch (t) {
        case NICE_CANDIDATE_TYPE_HOST:
            return "host";
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
            return "srflx";
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
            return "prflx";
        case NICE_CANDIDATE_TYPE_RELAYED:
            return "relay";
    }
    return "?";
}

std::string AddressText(const NiceAddress &a) {
    if (!nice_address_is_valid(&a)) return std::string();
    char buf[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&a, buf);
    unsigned port = nice_address_get_port(&a);
    if (nice_address_ip_version(&a) == 6)
        return "[" + std::string(buf) + "]:" + std::to_string(port);
    return std::string(buf) + ":" + std::to_string(port);
}

// The session record holds IPv4 addresses; an IPv6 one stays zero there.
st_PeerLink_SockAddr ToSockAddr(const NiceAddress &a) {
    st_PeerLink_SockAddr out{};
    if (nice_address_is_valid(&a) && nice_address_ip_version(&a) == 4) {
        out.sin_family = pl::os::kFamilyIPv4;
        out.sin_port = a.s.ip4.sin_port;
        out.sin_addr = a.s.ip4.sin_addr.s_addr;
    }
    return out;
}

void OnGatheringDone(NiceAgent *, guint, gpointer data) {
    auto *c = static_cast<IceCore *>(data);
    qx::MutexLock lk(&c->mu);
    c->gathering_done = true;
    c->cv.NotifyAll();
}

void OnStateChanged(NiceAgent *, guint, guint component, guint state, gpointer data) {
    auto *c = static_cast<IceCore *>(data);
    if (component != kComponent) return;
    bool down = false;
    {
        qx::MutexLock lk(&c->mu);
        if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
            // CONNECTED comes with the first nominated pair (aggressive
            // nomination); READY only once every pair of higher priority
            // has failed, which for a punched pair is ~2 s of retries to
            // the peer's unreachable host candidates. Data flows in both.
            c->ready = true;
        } else if (state == NICE_COMPONENT_STATE_FAILED) {
            // Checks exhausted before READY, or, after it, consent to send
            // lost (RFC 7675: no answer to consent checks for 30 s).
            c->failed = true;
            down = true;
        }
        c->cv.NotifyAll();
    }
    if (down) c->MarkDown();
}

void OnSelectedPair(NiceAgent *, guint, guint component, NiceCandidate *lc, NiceCandidate *rc,
                    gpointer data);

void OnRecv(NiceAgent *, guint, guint, guint len, gchar *buf, gpointer data) {
    auto *c = static_cast<IceCore *>(data);
    qx::MutexLock lk(&c->sink_mu);
    if (c->sink != nullptr && c->early.empty()) {
        Datagram d{reinterpret_cast<const uint8_t *>(buf), len};
        c->sink->OnDatagrams(&d, 1);
        return;
    }
    // No sink yet (or a flush of earlier ones pending): keep it, bounded.
    if (c->early.size() < kIceEarlyDatagrams) {
        c->early.emplace_back(reinterpret_cast<const uint8_t *>(buf),
                              reinterpret_cast<const uint8_t *>(buf) + len);
    }
}

// Fills *p from the agent's nominated pair and local candidates. Loop
// thread. False when no pair is selected.
bool ReadPair(IceCore *c, IcePair *p) {
    NiceCandidate *lc = nullptr, *rc = nullptr;
    if (!nice_agent_get_selected_pair(c->agent, c->stream, kComponent, &lc, &rc)) return false;
    *p = IcePair{};
    p->local_type = TypeName(lc->type);
    p->remote_type = TypeName(rc->type);
    // The local socket: a host candidate's own address; for the other
    // types the base they were derived from (for a relayed candidate that
    // is the host socket talking to the TURN server).
    const NiceAddress &local =
        (lc->type == NICE_CANDIDATE_TYPE_HOST || !nice_address_is_valid(&lc->base_addr))
            ? lc->addr
            : lc->base_addr;
    p->local_text = AddressText(local);
    p->remote_text = AddressText(rc->addr);
    p->path.local = ToSockAddr(local);
    p->path.remote = ToSockAddr(rc->addr);
    p->path.relayed =
        lc->type == NICE_CANDIDATE_TYPE_RELAYED || rc->type == NICE_CANDIDATE_TYPE_RELAYED;
    // This end's WAN address: the nominated local candidate when it is
    // reflexive (what the peer or the STUN server saw), else the first
    // server-reflexive candidate gathered.
    const NiceAddress *wan = nullptr;
    if (lc->type == NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE ||
        lc->type == NICE_CANDIDATE_TYPE_PEER_REFLEXIVE) {
        wan = &lc->addr;
    }
    GSList *locals = nice_agent_get_local_candidates(c->agent, c->stream, kComponent);
    NiceAddress found;
    for (GSList *i = locals; i != nullptr && wan == nullptr; i = i->next) {
        auto *cand = static_cast<NiceCandidate *>(i->data);
        if (cand->type == NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE) {
            found = cand->addr;
            wan = &found;
        }
    }
    if (wan != nullptr) {
        p->path.wan = ToSockAddr(*wan);
        p->wan_text = AddressText(*wan);
    }
    g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return true;
}

void OnSelectedPair(NiceAgent *, guint, guint component, NiceCandidate *, NiceCandidate *,
                    gpointer data) {
    auto *c = static_cast<IceCore *>(data);
    if (component != kComponent) return;
    IcePair p;
    if (!ReadPair(c, &p)) return;
    qx::MutexLock lk(&c->mu);
    c->pair = p;
    c->have_pair = true;
    c->cv.NotifyAll();
}

gboolean OnFlush(gpointer data) {
    auto *c = static_cast<IceCore *>(data);
    qx::MutexLock lk(&c->sink_mu);
    c->flush = nullptr;
    if (c->sink == nullptr) return G_SOURCE_REMOVE;
    while (!c->early.empty()) {
        Datagram d{c->early.front().data(), c->early.front().size()};
        c->sink->OnDatagrams(&d, 1);
        c->early.pop_front();
    }
    if (c->down_pending && !c->down_told) {
        c->down_told = true;
        c->sink->OnPathDown(PEERLINK_ERR_LINK_TIMEOUT);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void IceCore::ScheduleFlushLocked() {
    if (flush != nullptr) return;
    flush = g_idle_source_new();
    g_source_set_callback(flush, OnFlush, this, nullptr);
    g_source_attach(flush, loop->Context());
    g_source_unref(flush);  // the context holds it until it runs or is destroyed
}

void IceCore::MarkDown() {
    down.store(true);
    qx::MutexLock lk(&sink_mu);
    if (down_told) return;
    if (sink != nullptr && flush == nullptr && early.empty()) {
        down_told = true;
        sink->OnPathDown(PEERLINK_ERR_LINK_TIMEOUT);
    } else {
        down_pending = true;
        if (sink != nullptr) ScheduleFlushLocked();
    }
}

void IceCore::Teardown() {
    if (agent == nullptr) return;
    auto body = [this] {
        {
            qx::MutexLock lk(&sink_mu);
            if (flush != nullptr) g_source_destroy(flush);
            flush = nullptr;
            sink = nullptr;
        }
        if (stream != 0) {
            // Not nullptr: an agent with no receive callback leaves what
            // arrives unread, and a TURN server's answer to the release
            // below then keeps its socket readable, so the loop spins until
            // the release times out (2 s). Reading and dropping lets the
            // agent see that answer and finish at once.
            nice_agent_attach_recv(
                agent, stream, kComponent, loop->Context(),
                [](NiceAgent *, guint, guint, guint, gchar *, gpointer) {}, nullptr);
        }
        g_signal_handlers_disconnect_by_data(agent, this);
    };
    // On the loop: the agent first releases what it holds on the TURN
    // servers (their relay ports, refreshes); its last reference goes when
    // that is done, with nothing of ours attached to it any more.
    bool ran = loop->Run([&] {
        body();
        loop->CloseAgent(agent);
    });
    if (!ran) {
        // With the loop stopped nothing else touches the agent: end it here.
        body();
        if (stream != 0) nice_agent_remove_stream(agent, stream);
        g_object_unref(agent);
    }
    agent = nullptr;
}

IceCore::~IceCore() {
    Teardown();
}

// ---- IceAgent

namespace {

IceResult CheckServer(const IceServer &s, bool turn) {
    if (!IsNumericAddress(s.host) || s.port == 0) return IceResult::kBadConfig;
    if (!turn)
        return s.transport == IceServer::Transport::kUdp ? IceResult::kOk : IceResult::kBadConfig;
    // Libnice 0.1.21 takes NICE_RELAY_TYPE_TURN_TLS but, in RFC 5245 mode,
    // opens a plain TCP connection for it (TLS only as a fake handshake in
    // its Google and MS-OC modes): refuse it rather than send TURN
    // credentials and data in the clear to a port meant for TLS.
    if (s.transport == IceServer::Transport::kTls) return IceResult::kBadConfig;
    if (s.username.empty() || s.username.size() > 512 || s.password.empty() ||
        s.password.size() > 512) {
        return IceResult::kBadConfig;
    }
    return IceResult::kOk;
}

IceResult CheckConfig(const IceConfig &c) {
    for (const auto &s : c.stun) {
        if (CheckServer(s, false) != IceResult::kOk) return IceResult::kBadConfig;
    }
    for (const auto &s : c.turn) {
        if (CheckServer(s, true) != IceResult::kOk) return IceResult::kBadConfig;
    }
    for (const auto &a : c.local_addresses) {
        if (!IsNumericAddress(a)) return IceResult::kBadConfig;
    }
    if (c.min_port > c.max_port || (c.min_port == 0) != (c.max_port == 0)) {
        return IceResult::kBadConfig;
    }
    if (c.gather_timeout.count() <= 0 || c.gather_timeout > std::chrono::minutes(1)) {
        return IceResult::kBadConfig;
    }
    if (c.force_relay && c.turn.empty()) return IceResult::kBadConfig;
    return IceResult::kOk;
}

NiceRelayType RelayType(IceServer::Transport t) {
    // kTls never gets here (CheckServer).
    return t == IceServer::Transport::kTcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
}

}  // namespace

IceAgent::IceAgent(std::shared_ptr<IceCore> core) : core_(std::move(core)) {}
IceAgent::~IceAgent() = default;

std::unique_ptr<IceAgent> IceAgent::Create(const std::shared_ptr<IceLoop> &loop, Role role,
                                           const IceConfig &config, IceResult *result) {
    IceResult dummy;
    if (result == nullptr) result = &dummy;
    if (!loop) {
        *result = IceResult::kLoopDown;
        return nullptr;
    }
    if ((*result = CheckConfig(config)) != IceResult::kOk) return nullptr;
    if ((*result = loop->Start()) != IceResult::kOk) return nullptr;
    auto core = std::make_shared<IceCore>();
    core->loop = loop;
    core->role = role;
    core->config = config;
    IceResult r = IceResult::kOk;
    bool ran = loop->Run([&] {
        IceCore *c = core.get();
        c->agent = nice_agent_new_full(loop->Context(), NICE_COMPATIBILITY_RFC5245,
                                       NICE_AGENT_OPTION_CONSENT_FRESHNESS);
        if (c->agent == nullptr) {
            r = IceResult::kNoResources;
            return;
        }
        g_object_set(c->agent, "controlling-mode", role == Role::kControlling ? TRUE : FALSE,
                     "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "force-relay",
                     config.force_relay ? TRUE : FALSE, nullptr);
        // A STUN server that is also a UDP TURN server of this agent is
        // left out: libnice sends both queries from one socket to one
        // address, hands the Binding answer to the TURN exchange, and waits
        // out the STUN retries (gathering took 2 s instead of 40 ms). The
        // TURN allocation reports the server-reflexive address anyway.
        bool stun_is_turn = false;
        for (const auto &t : config.turn) {
            stun_is_turn = stun_is_turn ||
                           (!config.stun.empty() && t.transport == IceServer::Transport::kUdp &&
                            t.host == config.stun[0].host && t.port == config.stun[0].port);
        }
        if (!config.stun.empty() && !stun_is_turn) {
            g_object_set(c->agent, "stun-server", config.stun[0].host.c_str(), "stun-server-port",
                         static_cast<guint>(config.stun[0].port), nullptr);
        }
        for (const auto &a : config.local_addresses) {
            NiceAddress addr;
            nice_address_init(&addr);
            nice_address_set_from_string(&addr, a.c_str());
            nice_agent_add_local_address(c->agent, &addr);
        }
        c->stream = nice_agent_add_stream(c->agent, 1);
        if (c->stream == 0) {
            r = IceResult::kNoResources;
            return;
        }
        nice_agent_set_stream_name(c->agent, c->stream, "application");
        if (config.min_port != 0) {
            nice_agent_set_port_range(c->agent, c->stream, kComponent, config.min_port,
                                      config.max_port);
        }
        for (const auto &t : config.turn) {
            if (!nice_agent_set_relay_info(c->agent, c->stream, kComponent, t.host.c_str(), t.port,
                                           t.username.c_str(), t.password.c_str(),
                                           RelayType(t.transport))) {
                r = IceResult::kBadConfig;
                return;
            }
        }
        g_signal_connect(c->agent, "candidate-gathering-done", G_CALLBACK(OnGatheringDone), c);
        g_signal_connect(c->agent, "component-state-changed", G_CALLBACK(OnStateChanged), c);
        g_signal_connect(c->agent, "new-selected-pair-full", G_CALLBACK(OnSelectedPair), c);
        nice_agent_attach_recv(c->agent, c->stream, kComponent, loop->Context(), OnRecv, c);
    });
    if (!ran) r = IceResult::kLoopDown;
    *result = r;
    if (r != IceResult::kOk) return nullptr;  // ~IceCore tears down what was made
    return std::unique_ptr<IceAgent>(new IceAgent(std::move(core)));
}

IceResult IceAgent::Gather() {
    IceCore *c = core_.get();
    {
        qx::MutexLock lk(&c->mu);
        if (c->gather_started) return IceResult::kWrongState;
        c->gather_started = true;
    }
    bool ok = false;
    if (!c->loop->Run([&] { ok = nice_agent_gather_candidates(c->agent, c->stream) != FALSE; })) {
        return IceResult::kLoopDown;
    }
    if (!ok) return IceResult::kNoCandidates;
    bool done;
    {
        qx::MutexLock lk(&c->mu);
        done = c->cv.WaitFor(c->mu, c->config.gather_timeout,
                             [c]() REQUIRES(c->mu) { return c->gathering_done; });
    }
    size_t n = 0;
    bool counted = c->loop->Run([&] {
        GSList *l = nice_agent_get_local_candidates(c->agent, c->stream, kComponent);
        n = g_slist_length(l);
        g_slist_free_full(l, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    });
    if (!counted) return IceResult::kLoopDown;
    if (n == 0) return done ? IceResult::kNoCandidates : IceResult::kGatherTimeout;
    return IceResult::kOk;
}

IceResult IceAgent::LocalDescription(IceDescription *out) const {
    IceCore *c = core_.get();
    {
        qx::MutexLock lk(&c->mu);
        if (!c->gather_started) return IceResult::kWrongState;
    }
    IceDescription d;
    bool ran = c->loop->Run([&] {
        gchar *ufrag = nullptr, *pwd = nullptr;
        if (nice_agent_get_local_credentials(c->agent, c->stream, &ufrag, &pwd)) {
            d.ufrag = ufrag;
            d.pwd = pwd;
        }
        g_free(ufrag);
        g_free(pwd);
        GSList *l = nice_agent_get_local_candidates(c->agent, c->stream, kComponent);
        for (GSList *i = l; i != nullptr; i = i->next) {
            gchar *line = nice_agent_generate_local_candidate_sdp(
                c->agent, static_cast<NiceCandidate *>(i->data));
            if (line != nullptr) d.candidates.emplace_back(line);
            g_free(line);
        }
        g_slist_free_full(l, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    });
    if (!ran) return IceResult::kLoopDown;
    if (d.candidates.empty()) return IceResult::kNoCandidates;
    *out = std::move(d);
    return IceResult::kOk;
}

std::vector<std::string> IceAgent::MissingRelays() const {
    IceCore *c = core_.get();
    const std::vector<IceServer> &servers = c->config.turn;
    if (servers.empty()) return {};
    size_t relayed = 0;
    std::vector<std::string> hosts;  // the relayed candidates' addresses
    c->loop->Run([&] {
        GSList *l = nice_agent_get_local_candidates(c->agent, c->stream, kComponent);
        for (GSList *i = l; i != nullptr; i = i->next) {
            auto *cand = static_cast<NiceCandidate *>(i->data);
            if (cand->type != NICE_CANDIDATE_TYPE_RELAYED) continue;
            ++relayed;
            char text[NICE_ADDRESS_STRING_LEN] = {0};
            nice_address_to_string(&cand->addr, text);
            hosts.emplace_back(text);
        }
        g_slist_free_full(l, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    });
    // Libnice keeps one relayed candidate per TURN server address (a UDP
    // and a TCP entry for one server give one, the first that answered).
    std::vector<std::string> addrs;
    for (const auto &s : servers)
        if (std::find(addrs.begin(), addrs.end(), s.host) == addrs.end()) addrs.push_back(s.host);
    if (relayed >= addrs.size()) return {};
    auto name = [](const IceServer &s) {
        return s.host + ":" + std::to_string(s.port) +
               (s.transport == IceServer::Transport::kTcp ? " tcp" : " udp");
    };
    std::vector<std::string> unmatched, all;
    size_t matched = 0;
    for (const auto &a : addrs)
        if (std::find(hosts.begin(), hosts.end(), a) != hosts.end()) ++matched;
    for (const auto &s : servers) {
        all.push_back(name(s));
        if (std::find(hosts.begin(), hosts.end(), s.host) == hosts.end())
            unmatched.push_back(name(s));
    }
    // Relayed on addresses of their own (relay-ip, external-ip): no telling.
    return matched == relayed ? unmatched : all;
}

IceResult IceAgent::SetRemote(const IceDescription &remote, std::string *why) {
    std::string dummy;
    if (why == nullptr) why = &dummy;
    auto refuse = [why](std::string text) {
        *why = std::move(text);
        return IceResult::kBadDescription;
    };
    IceCore *c = core_.get();
    {
        qx::MutexLock lk(&c->mu);
        if (!c->gather_started || c->remote_set) {
            *why = c->remote_set ? "remote description already set" : "gather first";
            return IceResult::kWrongState;
        }
    }
    if (remote.ufrag.size() < kIceMinUfrag || remote.ufrag.size() > kIceMaxUfrag) {
        return refuse("ufrag length " + std::to_string(remote.ufrag.size()) + " outside " +
                      std::to_string(kIceMinUfrag) + ".." + std::to_string(kIceMaxUfrag));
    }
    if (!IsIceChars(remote.ufrag)) return refuse("ufrag holds a character outside ICE's set");
    if (remote.pwd.size() < kIceMinPwd || remote.pwd.size() > kIceMaxPwd) {
        return refuse("pwd length " + std::to_string(remote.pwd.size()) + " outside " +
                      std::to_string(kIceMinPwd) + ".." + std::to_string(kIceMaxPwd));
    }
    if (!IsIceChars(remote.pwd)) return refuse("pwd holds a character outside ICE's set");
    if (remote.candidates.empty()) return refuse("no candidate");
    if (remote.candidates.size() > kIceMaxCandidates) {
        return refuse(std::to_string(remote.candidates.size()) + " candidates, at most " +
                      std::to_string(kIceMaxCandidates));
    }
    for (size_t i = 0; i < remote.candidates.size(); ++i) {
        const std::string &line = remote.candidates[i];
        if (line.size() > kIceMaxCandidateLine) {
            return refuse("candidate " + std::to_string(i) + " longer than " +
                          std::to_string(kIceMaxCandidateLine) + " bytes");
        }
        if (!IsPrintable(line)) {
            return refuse("candidate " + std::to_string(i) + " holds a control or non-ASCII byte");
        }
    }
    IceResult r = IceResult::kOk;
    bool ran = c->loop->Run([&] {
        GSList *cands = nullptr;
        for (size_t i = 0; i < remote.candidates.size() && r == IceResult::kOk; ++i) {
            NiceCandidate *cand = nice_agent_parse_remote_candidate_sdp(
                c->agent, c->stream, remote.candidates[i].c_str());
            std::string bad;
            if (cand == nullptr) {
                bad = "not a candidate line";
            } else if (cand->component_id != kComponent) {
                bad = "component " + std::to_string(cand->component_id) + ", only 1 is used";
            } else if (cand->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
                bad = "not UDP";
            } else if (!nice_address_is_valid(&cand->addr) ||
                       nice_address_get_port(&cand->addr) == 0 || !IsUnicast(cand->addr)) {
                bad = "unusable address";
            }
            if (!bad.empty()) {
                if (cand != nullptr) nice_candidate_free(cand);
                *why = "candidate " + std::to_string(i) + ": " + bad;
                r = IceResult::kBadDescription;
                break;
            }
            cands = g_slist_append(cands, cand);
        }
        if (r == IceResult::kOk) {
            if (!nice_agent_set_remote_credentials(c->agent, c->stream, remote.ufrag.c_str(),
                                                   remote.pwd.c_str())) {
                *why = "credentials refused by the agent";
                r = IceResult::kBadDescription;
            } else if (nice_agent_set_remote_candidates(c->agent, c->stream, kComponent, cands) <=
                       0) {
                *why = "no candidate accepted by the agent";
                r = IceResult::kBadDescription;
            }
        }
        g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    });
    if (!ran) return IceResult::kLoopDown;
    if (r == IceResult::kOk) {
        qx::MutexLock lk(&c->mu);
        c->remote_set = true;
    }
    return r;
}

IceResult IceAgent::WaitConnected(std::chrono::milliseconds timeout, IcePair *pair) {
    IceCore *c = core_.get();
    qx::MutexLock lk(&c->mu);
    if (!c->remote_set) return IceResult::kWrongState;
    if (!c->cv.WaitFor(c->mu, timeout,
                       [c]() REQUIRES(c->mu) { return c->failed || (c->ready && c->have_pair); })) {
        return IceResult::kTimedOut;
    }
    if (c->failed) return IceResult::kFailed;
    lk.Unlock();
    IcePair p;
    bool got = false;
    if (!c->loop->Run([&] { got = ReadPair(c, &p); })) return IceResult::kLoopDown;
    if (!got) return IceResult::kFailed;
    lk.Lock();
    c->pair = p;
    c->have_pair = true;
    if (pair != nullptr) *pair = p;
    return IceResult::kOk;
}

std::unique_ptr<IceDatagramPath> IceAgent::OpenPath() {
    qx::MutexLock lk(&core_->mu);
    if (!core_->have_pair || !core_->ready || core_->path_opened) return nullptr;
    core_->path_opened = true;
    return std::unique_ptr<IceDatagramPath>(new IceDatagramPath(core_));
}

// ---- IceDatagramPath

IceDatagramPath::~IceDatagramPath() {
    SetSink(nullptr);
}

size_t IceDatagramPath::Send(const Datagram *d, size_t n) {
    IceCore *c = core_.get();
    if (c->down.load(std::memory_order_relaxed)) return 0;
    constexpr size_t kBatch = 64;
    NiceOutputMessage msgs[kBatch];
    GOutputVector vecs[kBatch];
    size_t done = 0;
    while (done < n) {
        size_t k = std::min(n - done, kBatch);
        for (size_t i = 0; i < k; ++i) {
            vecs[i].buffer = d[done + i].data;
            vecs[i].size = d[done + i].len;
            msgs[i].buffers = &vecs[i];
            msgs[i].n_buffers = 1;
        }
        GError *err = nullptr;
        gint sent = nice_agent_send_messages_nonblocking(c->agent, c->stream, kComponent, msgs, k,
                                                         nullptr, &err);
        if (err != nullptr) g_error_free(err);
        if (sent <= 0) break;
        done += static_cast<size_t>(sent);
        if (static_cast<size_t>(sent) < k) break;
    }
    return done;
}

void IceDatagramPath::SetSink(DatagramSink *sink) {
    IceCore *c = core_.get();
    qx::MutexLock lk(&c->sink_mu);
    c->sink = sink;
    if (sink != nullptr && (!c->early.empty() || (c->down_pending && !c->down_told))) {
        c->ScheduleFlushLocked();
    }
}

size_t IceDatagramPath::MaxDatagram() const {
    IceCore *c = core_.get();
    qx::MutexLock lk(&c->mu);
    bool v6 = c->pair.remote_text.size() > 0 && c->pair.remote_text[0] == '[';
    size_t m = v6 ? kIceMaxDatagramV6 : kIceMaxDatagramV4;
    return c->pair.path.relayed ? m - kIceTurnOverhead : m;
}

PathInfo IceDatagramPath::Info() const {
    qx::MutexLock lk(&core_->mu);
    return core_->pair.path;
}

}  // namespace pl::nat

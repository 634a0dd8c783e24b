// ICE for the peer-to-peer path, over libnice: the GLib loop the transport
// owns (IceLoop), one ICE agent per connection attempt (IceAgent), and the
// nominated pair as a DatagramPath (IceDatagramPath) for QUIC.
//
// DESIGN: threads and locks
// - One IceLoop thread runs a GMainContext of its own (never the default
//   context, so a host program's GLib main loop is left alone). Every
//   libnice agent of the loop is created on that context, so its timers,
//   sockets and signals (candidate-gathering-done, component-state-changed,
//   new-selected-pair-full) and the receive callback all run on the loop
//   thread.
// - Control calls (gather, descriptions, remote candidates, teardown) are
//   marshalled onto the loop thread with IceLoop::Run, which waits for them:
//   libnice emits some signals from inside the call that caused them, and
//   running the call on the loop keeps every signal on one thread.
// - The agent's state (gathering done, component state, the nominated
//   pair) lives in IceAgent's core under one mutex with a condition
//   variable; signal handlers write it, WaitConnected and Gather wait on it.
// - Send goes straight from the caller's thread (QUIC's I/O thread) into
//   nice_agent_send_messages_nonblocking: libnice serialises it against the
//   loop thread with its agent lock. Nothing of ours is locked around it.
//   That lock is shared with the receive path: a sender that calls Send
//   without pause (no pacing) starves the loop thread's receiving. On
//   loopback, paced at 200 MiB/s, 98.7% arrived; unpaced (~235 MiB/s
//   offered) under 10% did. QUIC's pacing keeps it on the good side.
// - Received datagrams go to the sink under the path's sink mutex, so
//   SetSink(nullptr) returns only once no sink call is running; the sink
//   must not call SetSink itself (it would wait for itself).
// - Lock order: IceLoop's mutex, then nothing; the core's mutex, then
//   nothing; the sink mutex, then the core's mutex. No lock of ours is held
//   while calling into libnice from a thread other than the loop's.
//
// Lifetime: IceAgent and the IceDatagramPath it opens share one core; the
// last of them to go detaches it from the libnice agent on the loop thread
// and hands the agent to IceLoop::CloseAgent, which frees its TURN
// allocations before the agent goes. Both keep the IceLoop alive. They must
// not be destroyed on the loop thread (from a sink callback).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pl_datagram.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _NiceAgent NiceAgent;

namespace pl::nat {

// Results of this layer; the integration maps them to PEERLINK_ERR_* codes.
enum class IceResult {
    kOk = 0,
    kBadConfig,       // a server address, port range or timeout is unusable
    kLoopDown,        // the IceLoop is stopped (or its thread could not start)
    kNoResources,     // libnice could not make the agent or the stream
    kNoCandidates,    // gathering produced no candidate (no usable interface)
    kGatherTimeout,   // gathering ran out of time with no candidate at all
    kBadDescription,  // a remote description failed a check (see the message)
    kWrongState,      // the call does not fit the agent's state (SetRemote twice, ...)
    kFailed,          // ICE checks failed (no pair works) or the path went down
    kTimedOut,        // WaitConnected's time-out ran out before a pair was nominated
};
const char *IceResultName(IceResult r);

// One STUN or TURN server. The host is a numeric IPv4 or IPv6 address:
// libnice takes no names for relays, so names are resolved by the caller.
struct IceServer {
    // kTls is refused (kBadConfig): libnice 0.1.21 in RFC 5245 mode sends a
    // "TLS" TURN connection as plain TCP. It stays here so configuration
    // can name it and get a clear refusal.
    enum class Transport { kUdp, kTcp, kTls };
    std::string host;
    uint16_t port = 3478;
    Transport transport = Transport::kUdp;  // TURN only; STUN is always UDP
    std::string username;                   // TURN only
    std::string password;                   // TURN only, never logged
};

struct IceConfig {
    // libnice 0.1.21 queries one STUN server per agent: the first entry is
    // used, the others are checked and kept for the caller's fallback.
    std::vector<IceServer> stun;
    std::vector<IceServer> turn;  // each adds a relayed candidate
    // Addresses to take host candidates from; empty: every interface libnice
    // finds (it skips loopback, so loopback tests name 127.0.0.1 here).
    std::vector<std::string> local_addresses;
    uint16_t min_port = 0, max_port = 0;  // host candidate port range; 0,0: any
    std::chrono::milliseconds gather_timeout{3000};
    bool force_relay = false;  // use relayed candidates only
};

// What one side sends the other (through the rendezvous): ICE credentials
// and candidate lines as libnice's SDP helpers write them
// ("a=candidate:1 1 UDP 2013266431 10.0.0.2 51234 typ host").
struct IceDescription {
    std::string ufrag;
    std::string pwd;
    std::vector<std::string> candidates;
};

// Bounds a remote description must keep (memory a peer can make us hold).
inline constexpr size_t kIceMaxCandidates = 32;
inline constexpr size_t kIceMaxCandidateLine = 256;
inline constexpr size_t kIceMinUfrag = 4, kIceMaxUfrag = 256;
inline constexpr size_t kIceMinPwd = 22, kIceMaxPwd = 256;

// The nominated pair, as WaitConnected reports it.
struct IcePair {
    PathInfo path;                        // for the session record
    std::string local_type, remote_type;  // "host", "srflx", "prflx", "relay"
    std::string local_text, remote_text;  // "addr:port" (IPv6 too)
    std::string wan_text;                 // this end's server-reflexive address, "" if none
};

// The GLib main loop thread of the transport.
class IceLoop {
   public:
    IceLoop();
    ~IceLoop();  // Stop()
    IceLoop(const IceLoop &) = delete;
    IceLoop &operator=(const IceLoop &) = delete;

    // Starts the loop thread unless it runs. Idempotent; thread-safe.
    // kLoopDown when the thread cannot be made.
    IceResult Start();
    // Quits the loop, joins its thread, and runs what was still queued for
    // it on the calling thread. Agents should be gone first (their teardown
    // then finds the loop stopped and happens on the calling thread). Never
    // call from the loop thread. Start may be called again afterwards.
    void Stop();
    // Runs fn on the loop thread and waits for it; runs it at once when
    // called on the loop thread. False (fn not run) when the loop is stopped.
    bool Run(const std::function<void()> &fn);
    bool OnLoopThread() const;
    GMainContext *Context() const { return ctx_; }
    // Loop thread: takes over the last reference to agent, which is
    // released once libnice has freed its allocations on TURN servers
    // (nice_agent_close_async). Stop waits up to 2 s for these.
    void CloseAgent(NiceAgent *agent);

   private:
    struct Call;
    void ThreadMain();
    static int DrainCalls(void *self);  // a GSourceFunc: runs the queued calls
    GMainContext *ctx_ = nullptr;
    GMainLoop *loop_ = nullptr;
    mutable std::mutex mu_;
    std::condition_variable cv_;       // in_loop_, closing_
    std::condition_variable done_cv_;  // a Call is done
    std::deque<Call *> calls_;         // queued by Run, run on the loop thread
    bool wake_pending_ = false;        // a source to run calls_ is attached
    int closing_ = 0;                  // agents in CloseAgent, not yet released
    bool running_ = false;             // accepting Run calls
    bool in_loop_ = false;             // the thread has entered g_main_loop_run
    std::thread thread_;
    std::thread::id loop_id_;
};

class IceDatagramPath;
struct IceCore;

// One ICE agent with one stream of one component, non-reliable (datagrams,
// not libnice's pseudo-TCP), RFC 5245 compatibility, consent freshness
// (RFC 7675) on, UPnP and ICE-TCP off.
class IceAgent {
   public:
    enum class Role { kControlling, kControlled };  // client, device

    // Makes the agent on loop (starting it). *result says why on nullptr.
    static std::unique_ptr<IceAgent> Create(const std::shared_ptr<IceLoop> &loop, Role role,
                                            const IceConfig &config, IceResult *result);
    ~IceAgent();

    // Gathers the local candidates: host, server-reflexive (STUN) and
    // relayed (TURN). Waits until libnice reports gathering done or the
    // configured time-out; a time-out with some candidates is kOk (the
    // slow server's candidate is missing), with none kGatherTimeout.
    IceResult Gather();
    // This end's credentials and candidates. kWrongState before Gather.
    IceResult LocalDescription(IceDescription *out) const;
    // After Gather: the TURN servers of the configuration that gave no
    // relayed candidate (they refused the credentials, are down, or cannot
    // be reached), as "host:port udp|tcp". Libnice does not say which
    // server a relayed candidate came from, and keeps one per server
    // address (a UDP and a TCP entry for one server give one: the first
    // to answer). A server counts as answered when a relayed candidate has
    // its address (coturn relays on its own address unless told
    // otherwise); when that cannot tell, every server is listed. Empty
    // when each server address gave one.
    std::vector<std::string> MissingRelays() const;
    // Takes the peer's description once. Checks bounds (kIceMax*), ICE
    // characters of the credentials, each candidate line (libnice's parser,
    // component 1, UDP, a usable address), and refuses the whole description
    // with kBadDescription and *why when any check fails; then starts the
    // connectivity checks. kWrongState when called twice or before Gather.
    IceResult SetRemote(const IceDescription &remote, std::string *why = nullptr);
    // Waits until a pair is nominated and selected (component CONNECTED or
    // READY; libnice may still move to a better pair later, which Info()
    // then reports): kOk and *pair;
    // kFailed when every check failed; kTimedOut when time ran out first.
    IceResult WaitConnected(std::chrono::milliseconds timeout, IcePair *pair);
    // The nominated pair as a datagram path, once: nullptr before
    // WaitConnected returned kOk and on a second call (the stream has one
    // receiving end). The path keeps the agent's core alive.
    std::unique_ptr<IceDatagramPath> OpenPath();

   private:
    explicit IceAgent(std::shared_ptr<IceCore> core);
    std::shared_ptr<IceCore> core_;
};

// The ICE stream's nominated pair as a DatagramPath (see pl_datagram.h).
// Received datagrams reach the sink on the IceLoop thread, one per call.
// Datagrams that arrive before a sink is set are kept (at most
// kIceEarlyDatagrams) and handed to it, on the loop thread, once it is set.
class IceDatagramPath final : public DatagramPath {
   public:
    ~IceDatagramPath() override;  // SetSink(nullptr)
    size_t Send(const Datagram *d, size_t n) override;
    void SetSink(DatagramSink *sink) override;
    size_t MaxDatagram() const override;
    PathInfo Info() const override;

   private:
    friend class IceAgent;
    explicit IceDatagramPath(std::shared_ptr<IceCore> core) : core_(std::move(core)) {}
    std::shared_ptr<IceCore> core_;
};

inline constexpr size_t kIceEarlyDatagrams = 64;
// Payload limits: 1500-byte MTU less IP, UDP and a margin as QUIC uses;
// a relayed pair also carries TURN's framing (a Send indication: STUN
// header, XOR-PEER-ADDRESS, DATA, padding; or TCP's 2-byte length).
inline constexpr size_t kIceMaxDatagramV4 = 1452, kIceMaxDatagramV6 = 1432;
inline constexpr size_t kIceTurnOverhead = 64;

}  // namespace pl::nat

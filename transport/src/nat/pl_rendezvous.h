// The rendezvous over a NATS broker cluster: a device listens for offers
// on its own subject, a client sends one as a request and waits for the
// answer. What the messages hold and how they are checked is pl_signal.h's
// business; this file moves bytes and reports what the broker says.
//
// Subjects and rights (enforced by the broker's per-user permissions):
//   sig.dev.<DID>   a device subscribes to its own only and publishes
//                   replies only (allow_responses);
//   _INBOX_<user>.> a client's (and a device's) inbox prefix; it subscribes
//                   there only; a client publishes to sig.dev.* only.
//   turn.cred.<user> each user asks the TURN credential service on the
//                   subject carrying its own broker user name, and may
//                   publish to no other credential subject: the service
//                   reads the identity from the subject.
//
// Configuration keys (the directory file and the device's TOML carry the
// same ones; BrokerSettings checks them):
//   broker_url = tls://host:port[,tls://host:port...]  one or more servers
//                of the cluster (repeatable; every one must be tls://)
//   broker_ca = PATH           PEM file of the CA(s) the servers' certificates chain to
//   broker_credentials = PATH  the broker user and password, a file of mode 0600:
//                                user = NAME        (letters, digits, '-', '_'; 1..64)
//                                password = SECRET  (printable ASCII without
//                                                    spaces, '"' or '\'; 1..256)
//                              '#' starts a comment line; blank lines are skipped.
//
// DESIGN: threads and callbacks. libnats runs, per connection, a reader
// thread (parses the broker's protocol), a flusher thread, and for each
// subscription a delivery thread that calls its message handler; event
// callbacks (connected, disconnected, reconnected, closed, errors) run on
// libnats' process-wide callback thread; its timers (pings, request
// time-outs) on its timer thread; reconnects on a reconnect thread.
// - Device: OnRequest runs on the subscription's delivery thread, one
//   request at a time in arrival order; it calls the handler and publishes
//   the reply. It touches only handler_ (immutable) and the connection
//   (libnats locks it). The event callbacks touch the connection state
//   (connects_, connected_, registered_, denied_, lastError_, closed_,
//   subDone_) under mu_ and notify cv_. The endpoint's thread (worker_)
//   makes each connection and its subscription, waits on cv_, flushes the
//   connection after each (re)connect so the broker has processed the
//   subscription, then sets registered_; when libnats gives the connection
//   up (closed_) it frees it and makes a new one. It alone sets nc_ and
//   sub_ (under mu_); another thread using the connection counts itself in
//   uses_ meanwhile (Use, Unuse), and the worker frees a connection only
//   when uses_ is 0. Nothing of ours runs on the reader thread.
// - Client: Request runs on the caller's thread and blocks in libnats'
//   request call (the reply arrives through libnats' shared response
//   subscription). The error callback records a publish refusal under mu_.
//   Request may be called from several threads at once.
// - Destruction closes the connection and waits until libnats has made its
//   last callbacks into the object (the connection's closed callback and,
//   on the device, the subscription's completion: its handler has
//   returned for the last time) before freeing it.
// - Known fault of the library below: libnats 3.4.1 (Debian bookworm)
//   calls SSL_read on its reader thread and SSL_write on its flusher
//   thread on one TLS object without a common lock (ThreadSanitizer
//   reports it inside libssl; later libnats releases add the lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "annotated_mutex.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsOptions natsOptions;
typedef struct __natsSubscription natsSubscription;

namespace pl::nat {

enum class RdvResult {
    kOk,
    kBadConfig,          // the settings or a file they name are unusable (the text says which)
    kBadDid,             // not one subject token (CheckDid)
    kBrokerUnreachable,  // no server of the list could be reached
    kTlsFailed,          // the TLS handshake failed (e.g. a certificate not of broker_ca)
    kNotAuthorised,      // the broker refused the credentials, or this subject for them
    kDeviceOffline,      // the broker knows no device listening on that DID
    kNotAnswering,       // the device is registered but did not answer in time, twice
    kTooLarge,           // a reply over kMaxReplyBytes
    kInternal,           // the broker library failed otherwise (the text says how)
};
const char *RdvResultText(RdvResult r);

struct BrokerCredentials {
    std::string user;
    std::string password;
};

struct BrokerConfig {
    std::vector<std::string> servers;  // tls://host:port, in preference order
    std::string caFile;
    std::string credentialsFile;
    BrokerCredentials credentials;  // read from credentialsFile by BrokerSettings::Finish
    int pingIntervalMs = 3000;      // device: a dead node is noticed after 2 missed pings
    int connectTimeoutMs = 2000;    // per server, per attempt
    // Device: takes the lines an operator should see (the retry line of
    // DeviceEndpoint::Start); none when empty. Called on libnats' threads.
    std::function<void(const std::string &line)> notice;
};

// Collects broker_* settings from a configuration file, one key at a time,
// then checks them as a whole.
class BrokerSettings {
   public:
    // Whether key is one of the broker_* keys (so a configuration parser
    // can hand it here and treat others itself).
    static bool Knows(std::string_view key);
    // Takes one setting; false with *err for an unknown key or a malformed
    // value (e.g. a URL that is not tls://host:port).
    bool Set(std::string_view key, std::string_view value, std::string *err);
    // Checks that every key is there, that the CA file exists and that the
    // credentials file is of mode 0600 and well-formed; fills *out. False
    // with *err (one line naming the key or file and what is wrong).
    bool Finish(BrokerConfig *out, std::string *err) const;

   private:
    BrokerConfig cfg_;
};

// Reads a file of "key = value" lines ('#' comments, blank lines) holding
// only broker_* keys: the form tests and tools use. False with *err
// ("PATH:LINE: ...") for an unreadable file, an unknown key or a bad value.
bool LoadBrokerConfigFile(const std::string &path, BrokerConfig *out, std::string *err);

// Reads and checks a credentials file (the format above). False with *err
// (naming the setting key and the file) when it is missing, may be read by
// group or others, or is malformed. The TURN long-term credentials file
// (turn_credentials) has the same form.
bool LoadCredentials(const std::string &path, BrokerCredentials *out, std::string *err,
                     const char *key = "broker_credentials");

// The credential service's answer is at most this long; a request waits
// kTurnRequestMs for it.
inline constexpr size_t kMaxTurnReplyBytes = 4096;
inline constexpr int kTurnRequestMs = 1000;

// How long a client waits for an answer: each attempt's time-out and the
// number of attempts (the same offer is sent again). The defaults keep a
// hung device's "not answering" under 3 s.
struct RequestPolicy {
    int attemptTimeoutMs = 1250;
    int attempts = 2;
};

// The device's side: listens on sig.dev.<DID> for as long as it lives.
class DeviceEndpoint {
   public:
    // Called with each offer's bytes; returns the reply to send (a signed
    // envelope or a refusal, see pl_signal.h); an empty string sends none.
    // Runs on libnats' delivery thread: it must not block for long (the
    // client gives up after its time-out).
    using Handler = std::function<std::string(std::string_view offer)>;

    // Starts the endpoint: connects to the servers in the background and
    // keeps doing so forever, subscribing to sig.dev.<did> on every
    // connection. After each pass over the list that failed it waits
    // 250 ms doubling to 15 s, jittered, with a line naming why, in
    // cfg.notice:
    //   device DID: no broker server reachable (URLS): next attempt in N ms
    //   device DID: the broker refused our credentials (user U of
    //     broker_credentials FILE: ...): next attempt in N ms
    //   device DID: the TLS handshake with the broker failed: its
    //     certificate is not signed by a CA of broker_ca FILE (...): next
    //     attempt in N ms
    // (a connection that breaks is reconnected by libnats, whose lines all
    // read "no broker server reachable"). The stop waits for a connect
    // attempt in progress: at most connectTimeoutMs for each server.
    // Returns null with *res and *err only for a bad DID or settings the
    // broker library refuses; a broker that cannot be reached or refuses us
    // is not an error here (see Registered).
    static std::unique_ptr<DeviceEndpoint> Start(const BrokerConfig &cfg, const std::string &did,
                                                 Handler handler, RdvResult *res, std::string *err);
    ~DeviceEndpoint();
    DeviceEndpoint(const DeviceEndpoint &) = delete;
    DeviceEndpoint &operator=(const DeviceEndpoint &) = delete;

    // Whether the device is registered now: connected to a server that has
    // confirmed the subscription and not refused it.
    bool Registered() const;
    // Waits up to timeoutMs until Registered() is true; returns it. Returns
    // false early when the broker refused this connection's subscription
    // (the credentials are not this DID's: see LastError).
    bool WaitRegistered(int timeoutMs) const;
    // The last broker error seen (e.g. a refused subscription), empty if none.
    std::string LastError() const;
    // The URL of the server currently connected to, empty when none.
    std::string ConnectedUrl() const;
    // Asks the TURN credential service (turn.cred.<broker user>, empty
    // body) and waits up to timeoutMs for its reply bytes (*reply,
    // unchecked: see DecodeTurnGrant). Otherwise *err says why (no
    // responders, no answer in time, the broker connection down).
    bool RequestTurnCredentials(std::string *reply, std::string *err,
                                int timeoutMs = kTurnRequestMs) const;

    // The retry line (libnats' reconnect thread).
    void NoticeRetry(int64_t ms);

   private:
    friend struct DeviceCallbacks;  // libnats' callbacks (pl_rendezvous.cpp)
    DeviceEndpoint() = default;
    void Run();
    // Confirms nc's subscription after each (re)connect until libnats
    // closes nc or the endpoint stops; whether it was registered at all.
    bool ConfirmUntilClosed(natsConnection *nc) REQUIRES(mu_);
    // Closes nc (the current connection), waits for its last callbacks and
    // users, frees it.
    void Drop(natsConnection *nc) REQUIRES(mu_);
    // The current connection, held against Drop until Unuse (null: none).
    natsConnection *Use() const;
    void Unuse() const;

    Handler handler_;
    std::string subject_;
    std::string user_;     // the broker user
    std::string did_;      // for log lines
    std::string servers_;  // the URLs, for log lines
    std::function<void(const std::string &)> notice_;
    BrokerConfig cfg_;  // without the password: what the lines name
    natsOptions *opts_ = nullptr;
    mutable qx::Mutex mu_;
    natsConnection *nc_ GUARDED_BY(mu_) = nullptr;
    natsSubscription *sub_ GUARDED_BY(mu_) = nullptr;
    mutable int uses_ GUARDED_BY(mu_) = 0;
    mutable qx::CondVar cv_;
    uint64_t connects_ GUARDED_BY(mu_) = 0;   // (re)connections seen
    uint64_t confirmed_ GUARDED_BY(mu_) = 0;  // the connection count last confirmed
    bool connected_ GUARDED_BY(mu_) = false;
    bool registered_ GUARDED_BY(mu_) = false;
    bool stopping_ GUARDED_BY(mu_) = false;
    // The connection count whose subscription was refused.
    uint64_t denied_ GUARDED_BY(mu_) = 0;
    // Of the current connection:
    bool closed_ GUARDED_BY(mu_) = false;      // libnats made its last connection callback
    bool subDone_ GUARDED_BY(mu_) = false;     // the subscription's handler will not run again
    bool subWatched_ GUARDED_BY(mu_) = false;  // libnats will report subDone_
    std::string lastError_ GUARDED_BY(mu_);
    std::thread worker_;
};

// The client's side: one broker connection, shared by all requests.
class ClientEndpoint {
   public:
    // Connects to one of the servers now (each tried once, connectTimeoutMs
    // each). Null with *res kBrokerUnreachable, kTlsFailed, kNotAuthorised
    // (the broker refused the credentials) or kBadConfig, and *err: one
    // line naming the setting to look at (broker_url's servers, the
    // broker_ca file, the broker_credentials file and user). After that it
    // reconnects by itself when the connection breaks.
    static std::unique_ptr<ClientEndpoint> Connect(const BrokerConfig &cfg, RdvResult *res,
                                                   std::string *err);
    ~ClientEndpoint();
    ClientEndpoint(const ClientEndpoint &) = delete;
    ClientEndpoint &operator=(const ClientEndpoint &) = delete;

    // Sends offer to device did and waits for its reply bytes (*reply,
    // unverified: see VerifyReply). kDeviceOffline at once when the broker
    // knows no listener (no retry: it would know no better a moment later);
    // kNotAnswering after every attempt timed out; kBrokerUnreachable when
    // the connection is down at the end; kNotAuthorised when the broker
    // refused to let us publish to that subject. *err says more.
    RdvResult Request(const std::string &did, std::string_view offer, std::string *reply,
                      std::string *err, const RequestPolicy &policy = {});
    // As DeviceEndpoint::RequestTurnCredentials.
    bool RequestTurnCredentials(std::string *reply, std::string *err,
                                int timeoutMs = kTurnRequestMs);

   private:
    friend struct ClientCallbacks;  // libnats' callbacks (pl_rendezvous.cpp)
    ClientEndpoint() = default;

    std::string user_;  // the broker user
    natsConnection *nc_ = nullptr;
    qx::Mutex mu_;
    qx::CondVar cv_;
    uint64_t publishRefusals_ GUARDED_BY(mu_) = 0;  // permission errors seen
    std::string lastError_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
};

// libnats keeps process-wide threads (timers, callbacks) until the process
// exits, and sets SIGPIPE to be ignored when it starts. Its nats_Close is
// not called: it cleans OpenSSL's state up behind OpenSSL's own exit
// handler, which then crashes.

}  // namespace pl::nat

// The service on the broker: one connection (TLS, the configured servers,
// reconnecting for ever), one queue subscription to turn.cred.* in group
// turncred, an answer to every request.
//
// DESIGN: threads. libnats delivers the requests on the subscription's own
// thread, one at a time; OnRequest answers each there (an HMAC and a small
// JSON text: no blocking) and counts it under mu_. Connection events and
// errors arrive on libnats' callback thread; they log and record under
// mu_. The main thread takes the counts once a minute (TakeCounts) for the
// one summary line, and asks Fatal() whether the broker refused the
// service for good. Destruction closes the connection and waits for
// libnats' last callbacks (closed, and the subscription's completion)
// before the object goes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cred_issue.h"
#include "pl_rendezvous.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;

namespace qxcred {

// One line "P2PTurnCredentials: ..." on standard error, written whole
// (lines from several threads never mix).
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

struct Counts {
    uint64_t issued = 0;
    uint64_t refused = 0;
    uint64_t refusalsNotLogged = 0;  // beyond kRefusalLinesPerWindow
    uint64_t dropped = 0;            // requests the broker library dropped (queue full)
};

// Refusal lines logged between two TakeCounts; the rest are only counted.
inline constexpr uint64_t kRefusalLinesPerWindow = 10;
// Requests queued for the delivery thread at most, in number and bytes:
// beyond this libnats drops them (the asker times out), so a flood holds
// bounded memory. The bytes leave room for a request as large as the
// broker's default largest message (1 MiB), which then gets its refusal.
inline constexpr int kMaxPendingRequests = 256;
inline constexpr int kMaxPendingBytes = 4 * 1024 * 1024;

class Service {
   public:
    // Connects and subscribes; when no server answers at once, goes on
    // trying in the background. nullptr with *err when the broker library
    // refuses the settings, or the broker the user (then *authRefused).
    static std::unique_ptr<Service> Start(const pl::nat::BrokerConfig &broker, const Issuer &issuer,
                                          std::string *err, bool *authRefused);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // The counts since the last call (and a new window for refusal lines).
    Counts TakeCounts();
    uint64_t IssuedTotal() const;
    // Non-empty when the broker refused this service in a way a retry does
    // not mend (its subscription, or its credentials): the reason.
    std::string Fatal() const;

   private:
    Service(const Issuer &issuer) : issuer_(issuer) {}
    friend struct ServiceCallbacks;

    const Issuer &issuer_;
    std::string user_;
    natsConnection *nc_ = nullptr;
    natsSubscription *sub_ = nullptr;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    Counts counts_;
    uint64_t issuedTotal_ = 0;
    uint64_t refusalsLogged_ = 0;
    uint64_t droppedSeen_ = 0;
    uint64_t connects_ = 0;
    bool connected_ = false;
    bool stopping_ = false;  // our own close: no "lost the broker" line
    bool closed_ = false;
    bool subWatched_ = false;
    bool subDone_ = false;
    std::string url_;
    std::string fatal_;
};

}  // namespace qxcred

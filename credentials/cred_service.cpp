/*
 * Answers credential requests that arrive over a NATS broker: each message goes to the issuer, its
 * answer is published to the message's reply subject, and the outcome is counted. Start builds the
 * connection, then the subscription; from then on libnats calls the static functions of
 * ServiceCallbacks on its own threads, with the Service as their closure pointer. Counters,
 * connection state and the fatal reason are shared with the owner's thread under mu_. Log lines
 * are written after mu_ is released, under a mutex of their own. The destructor closes the
 * connection and blocks until the callbacks report that they are done.
 */
#include "cred_service.h"

#include <nats/nats.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

namespace qxcred {

namespace {

constexpr int kConnectTimeoutMs = 2000;
constexpr int kPingIntervalMs = 5000;
// Answers published while the link is down wait in this buffer. Once it is full the publish fails,
// and OnRequest counts that request as refused instead of issued.
constexpr int kReconnectBufBytes = 64 * 1024;

int64_t NowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// After a full pass over the server list failed: 100 ms doubling to 2 s,
// plus up to a quarter more at random so replicas do not return in step.
int64_t Backoff(natsConnection *, int attempts, void *) {
    // One generator per thread, so no lock is needed.
    thread_local std::minstd_rand rng{std::random_device{}()};
    // The shift is capped at 5 so a long outage cannot overflow it. Attempt 4 gives 1600 ms;
    // attempt 5 gives 3200, cut to 2000, and it stays there.
    int64_t base = std::min<int64_t>(2000, int64_t{100} << std::min(attempts, 5));
    // The modulus is a quarter of the base plus one, so a base of 100 adds 0 to 25 ms and a base
    // of 2000 adds 0 to 500 ms.
    return base + static_cast<int64_t>(rng() % static_cast<uint64_t>(base / 4 + 1));
}

std::string LastErrorText(natsConnection *nc, natsStatus fallback) {
    const char *t = nullptr;
    natsConnection_GetLastError(nc, &t);
    if (t != nullptr && *t != '\0') return t;
    return natsStatus_GetText(fallback);
}

// The status text, with libnats' own last error when it says more (less
// the source position it starts with).
std::string LibraryError(natsStatus s) {
    std::string out = natsStatus_GetText(s);
    const char *t = nats_GetLastError(nullptr);
    std::string more = t != nullptr ? t : "";
    // "(file:12): no route" becomes "no route"; text without a closing "): " stays whole.
    if (!more.empty() && more[0] == '(') {
        size_t end = more.find("): ");
        if (end != std::string::npos) more.erase(0, end + 3);
    }
    if (!more.empty() && more != out) out += " (" + more + ")";
    return out;
}

std::string ConnectedUrl(natsConnection *nc) {
    // An empty result means there is no current server, or its URL does not fit the buffer.
    char buf[256] = {0};
    if (natsConnection_GetConnectedUrl(nc, buf, sizeof buf) != NATS_OK) return "";
    return buf;
}

bool Contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

std::mutex gLogMu;

}  // namespace

void Log(const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Formatting happens before the lock is taken, so threads wait for each other only while
    // writing. Text past 1023 characters is cut off.
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::lock_guard<std::mutex> lk(gLogMu);  // std::gmtime's buffer too
    std::time_t t = std::time(nullptr);
    char stamp[32] = "";
    if (const std::tm *tm = std::gmtime(&t))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", tm);
    std::fprintf(stderr, "%s P2PTurnCredentials: %s\n", stamp, text);
    std::fflush(stderr);
}

struct ServiceCallbacks {
    static void OnRequest(natsConnection *nc, natsSubscription *, natsMsg *msg, void *p) {
        auto *self = static_cast<Service *>(p);
        const char *reply = natsMsg_GetReply(msg);
        // The subject is copied because the refusal line below uses it after the message is
        // destroyed. The reply pointer still belongs to the message, so the publish must come
        // before natsMsg_Destroy.
        const std::string subject = natsMsg_GetSubject(msg);
        const int n = natsMsg_GetDataLength(msg);
        Answer a;
        if (reply == nullptr || *reply == '\0') {
            a.refused = true;
            a.reason = "no reply subject (a request, not a publish, is needed)";
        } else {
            try {
                // The issuer sees the subject, the payload's length and the time, not the payload
                // itself.
                a = self->issuer_.Handle(subject, n > 0 ? static_cast<size_t>(n) : 0, NowUnix());
            } catch (...) {  // nothing may unwind into libnats' thread
                a.refused = true;
                a.reason = "internal error";
                a.body = R"({"error":"internal error"})";
            }
            natsStatus s =
                natsConnection_Publish(nc, reply, a.body.data(), static_cast<int>(a.body.size()));
            // An issued answer that cannot be sent turns into a refusal. One already refused keeps
            // its first reason, which says more than the failed send.
            if (s != NATS_OK && !a.refused) {
                a.refused = true;
                a.reason = std::string("the answer could not be sent: ") + natsStatus_GetText(s);
            }
        }
        natsMsg_Destroy(msg);
        bool log = false;
        {
            std::lock_guard<std::mutex> lk(self->mu_);
            if (!a.refused) {
                ++self->counts_.issued;
                ++self->issuedTotal_;
            } else {
                ++self->counts_.refused;
                // Whether to log is decided under mu_, but the line is printed after release, so
                // slow output does not hold up the counters. With 13 refusals in a window, 10 are
                // logged and refusalsNotLogged becomes 3; TakeCounts opens the next window.
                log = self->refusalsLogged_ < kRefusalLinesPerWindow;
                if (log) {
                    ++self->refusalsLogged_;
                } else {
                    ++self->counts_.refusalsNotLogged;
                }
            }
        }
        if (log) Log("refused a request on %s: %s", Printable(subject).c_str(), a.reason.c_str());
    }

    // Serves the first connection and every reconnection alike; Start also calls it directly.
    // connects_ tells them apart: the first call finds 0 there. user_ is read without the lock
    // because Start sets it before a connection exists.
    static void OnConnected(natsConnection *nc, void *p) {
        auto *self = static_cast<Service *>(p);
        std::string url = ConnectedUrl(nc);
        bool again;
        {
            std::lock_guard<std::mutex> lk(self->mu_);
            again = self->connects_++ > 0;
            self->connected_ = true;
            self->url_ = url;
        }
        Log("%s the broker at %s as %s", again ? "reconnected to" : "connected to", url.c_str(),
            self->user_.c_str());
    }

    static void OnDisconnected(natsConnection *nc, void *p) {
        auto *self = static_cast<Service *>(p);
        std::string url;
        {
            std::lock_guard<std::mutex> lk(self->mu_);
            // A failed attempt is not a lost connection, nor is our own close.
            if (!self->connected_ || self->stopping_) return;
            self->connected_ = false;
            // The URL saved by OnConnected is used, since the connection no longer has a current
            // server to ask.
            url = self->url_;
        }
        Log("lost the broker at %s (%s): reconnecting", url.c_str(),
            LastErrorText(nc, NATS_CONNECTION_CLOSED).c_str());
    }

    static void OnClosed(natsConnection *nc, void *p) {
        auto *self = static_cast<Service *>(p);
        std::lock_guard<std::mutex> lk(self->mu_);
        self->connected_ = false;
        self->closed_ = true;
        // The first reason wins: a refused subscription recorded by OnError is not overwritten by
        // the close that may follow.
        if (self->fatal_.empty())
            self->fatal_ =
                "the broker connection closed: " + LastErrorText(nc, NATS_CONNECTION_CLOSED);
        // Notified while mu_ is held, so the waiting destructor cannot go on to destroy cv_ during
        // this call.
        self->cv_.notify_all();
    }

    static void OnSubComplete(void *p) {
        auto *self = static_cast<Service *>(p);
        std::lock_guard<std::mutex> lk(self->mu_);
        self->subDone_ = true;
        self->cv_.notify_all();
    }

    static void OnError(natsConnection *nc, natsSubscription *sub, natsStatus err, void *p) {
        auto *self = static_cast<Service *>(p);
        std::string text = LastErrorText(nc, err);
        if (err == NATS_SLOW_CONSUMER && sub != nullptr) {
            int64_t dropped = 0;
            natsSubscription_GetDropped(sub, &dropped);
            std::lock_guard<std::mutex> lk(self->mu_);
            // libnats reports a running total, so only the growth is added: totals of 5 and then
            // 12 add 5 and then 7. A repeated or older total adds nothing.
            if (static_cast<uint64_t>(dropped) > self->droppedSeen_) {
                self->counts_.dropped += static_cast<uint64_t>(dropped) - self->droppedSeen_;
                self->droppedSeen_ = static_cast<uint64_t>(dropped);
            }
            return;  // counted in the next summary line
        }
        // Only a refusal whose text names the subscribe subject is fatal. Other permission errors,
        // such as one for a publish, are just logged below.
        if (err == NATS_NOT_PERMITTED && Contains(text, kSubscribeSubject)) {
            std::lock_guard<std::mutex> lk(self->mu_);
            self->fatal_ = "the broker refused the subscription to " +
                           std::string(kSubscribeSubject) + " for user " + self->user_ + " (" +
                           text + "): give it subscribe rights there";
            self->cv_.notify_all();
            return;
        }
        Log("broker: %s", text.c_str());
    }
};

std::unique_ptr<Service> Service::Start(const pl::nat::BrokerConfig &broker, const Issuer &issuer,
                                        std::string *err, bool *authRefused) {
    *authRefused = false;
    // The service keeps a reference to the issuer, which must therefore outlive it. The object
    // stays at one heap address, so the raw pointer given to the callbacks remains valid when the
    // unique_ptr is moved.
    std::unique_ptr<Service> svc(new Service(issuer));
    svc->user_ = broker.credentials.user;
    void *self = svc.get();

    natsOptions *o = nullptr;
    if (natsStatus s = natsOptions_Create(&o); s != NATS_OK) {
        *err = "broker library: " + LibraryError(s);
        return nullptr;
    }
    std::vector<const char *> urls;
    for (const auto &u : broker.servers) urls.push_back(u.c_str());
    // From here the first failing setting stops the chain, and its status reaches the common error
    // exit below. The CA file has an exit of its own so that the message can name the file.
    natsStatus s = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK &&
        natsOptions_LoadCATrustedCertificates(o, broker.caFile.c_str()) != NATS_OK) {
        *err = "broker_ca " + broker.caFile + ": " + LibraryError(NATS_SSL_ERROR);
        natsOptions_Destroy(o);
        return nullptr;
    }
    if (s == NATS_OK)
        s = natsOptions_SetUserInfo(o, broker.credentials.user.c_str(),
                                    broker.credentials.password.c_str());
    if (s == NATS_OK) s = natsOptions_SetName(o, "P2PTurnCredentials");
    if (s == NATS_OK) s = natsOptions_SetTimeout(o, kConnectTimeoutMs);
    // A negative limit means reconnecting without end; Backoff sets the pause between passes.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
    if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(o, Backoff, nullptr);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(o, kPingIntervalMs);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, 2);
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(o, kReconnectBufBytes);
    // Answers go out at once: the asker waits for them.
    if (s == NATS_OK) s = natsOptions_SetSendAsap(o, true);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, ServiceCallbacks::OnConnected, self);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(o, ServiceCallbacks::OnDisconnected, self);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(o, ServiceCallbacks::OnClosed, self);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, ServiceCallbacks::OnError, self);
    if (s != NATS_OK) {
        *err = "broker settings: " + LibraryError(s);
        natsOptions_Destroy(o);
        return nullptr;
    }
    // A first attempt in the foreground tells a refused user (a setting to
    // fix) from servers that do not answer yet (to wait for).
    s = natsConnection_Connect(&svc->nc_, o);
    if (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED) {
        *err = "broker_credentials " + broker.credentialsFile + ": the broker refused user " +
               svc->user_ + " (" + LibraryError(s) + ")";
        *authRefused = true;
        natsOptions_Destroy(o);
        return nullptr;
    }
    bool connectedNow = s == NATS_OK;
    if (!connectedNow) {
        Log("no broker server answers yet (%s): trying again in the background",
            LibraryError(s).c_str());
        s = natsOptions_SetRetryOnFailedConnect(o, true, ServiceCallbacks::OnConnected, self);
        if (s == NATS_OK) s = natsConnection_Connect(&svc->nc_, o);
        // Read before the next line turns "not yet connected" into success; otherwise OnConnected
        // would report a connection that does not exist.
        connectedNow = s == NATS_OK;
        if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;
    }
    natsOptions_Destroy(o);
    if (s != NATS_OK) {
        *err = "broker connection: " + LibraryError(s);
        natsConnection_Destroy(svc->nc_);
        // A null nc_ makes the destructor return at once instead of waiting for a closed callback.
        svc->nc_ = nullptr;
        return nullptr;
    }
    // Connected within the call: libnats makes no connected callback then.
    if (connectedNow) ServiceCallbacks::OnConnected(svc->nc_, self);
    // This also works before a server answers: libnats sends the subscription once it connects.
    // The broker's refusal of it comes later, through OnError and Fatal(), not as a status here.
    // Within the queue group each request goes to one member.
    s = natsConnection_QueueSubscribe(&svc->sub_, svc->nc_, kSubscribeSubject, kQueueGroup,
                                      ServiceCallbacks::OnRequest, self);
    if (s == NATS_OK)
        s = natsSubscription_SetPendingLimits(svc->sub_, kMaxPendingRequests, kMaxPendingBytes);
    if (s == NATS_OK) {
        s = natsSubscription_SetOnCompleteCB(svc->sub_, ServiceCallbacks::OnSubComplete, self);
        // Records whether OnSubComplete will ever be called; without it the destructor would wait
        // for ever after a failure here.
        svc->subWatched_ = s == NATS_OK;
    }
    if (s != NATS_OK) {
        *err = std::string("subscribing to ") + kSubscribeSubject + ": " + LibraryError(s);
        return nullptr;  // the destructor closes the connection
    }
    return svc;
}

Service::~Service() {
    if (nc_ == nullptr) return;
    {
        // Released again before the close, because the callbacks that the close sets off need mu_.
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
    }
    natsConnection_Close(nc_);
    {
        // No callback into this object may follow: wait for libnats' last
        // ones (the connection's closed callback, the subscription's end).
        std::unique_lock<std::mutex> lk(mu_);
        // Never destroy the service from one of its own callbacks: the wait would block the thread
        // that has to deliver the last ones.
        cv_.wait(lk, [this] { return closed_ && (!subWatched_ || subDone_); });
    }
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
}

Counts Service::TakeCounts() {
    std::lock_guard<std::mutex> lk(mu_);
    // Copy and reset share one lock, so no event is lost or counted twice. issuedTotal_ and
    // droppedSeen_ are left alone: the latter must keep matching the library's running total.
    Counts c = counts_;
    counts_ = Counts{};
    refusalsLogged_ = 0;
    return c;
}

uint64_t Service::IssuedTotal() const {
    std::lock_guard<std::mutex> lk(mu_);
    return issuedTotal_;
}

std::string Service::Fatal() const {
    std::lock_guard<std::mutex> lk(mu_);
    return fatal_;
}

}  // namespace qxcred

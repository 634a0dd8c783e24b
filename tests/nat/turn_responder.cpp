// A stand-in for the TURN credential service on a test broker: subscribes
// turn.cred.* in queue group turncred as user svc-turncred and answers each
// request the way the service does (the exchange is in pl_turn.h):
//   turn_responder URL CA CREDS MODE SECRET TTL URI [URI...]
// MODE ok: a grant, username "<now+TTL>:<user>", password
// base64(HMAC-SHA1(SECRET, username)); error: {"error":"..."}; silent: no
// reply (the asker times out). Prints "ready" once subscribed and
// "request USER" for each request; runs until SIGINT or SIGTERM.
#include <nats/nats.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Args {
    std::string mode, secret;
    long ttl = 0;
    std::vector<std::string> uris;
};

std::string Base64(const unsigned char *p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int k = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(k));
    return out;
}

void OnMsg(natsConnection *nc, natsSubscription *, natsMsg *msg, void *p) {
    const Args &a = *static_cast<Args *>(p);
    std::string subject = natsMsg_GetSubject(msg);
    std::string user = subject.substr(subject.rfind('.') + 1);
    std::printf("request %s\n", user.c_str());
    std::fflush(stdout);
    std::string reply;
    if (a.mode == "ok") {
        std::string name = std::to_string(std::time(nullptr) + a.ttl) + ":" + user;
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        HMAC(EVP_sha1(), a.secret.data(), static_cast<int>(a.secret.size()),
             reinterpret_cast<const unsigned char *>(name.data()), name.size(), mac, &len);
        std::string uris;
        for (const auto &u : a.uris) uris += (uris.empty() ? "\"" : ",\"") + u + "\"";
        reply = "{\"username\":\"" + name + "\",\"password\":\"" + Base64(mac, len) +
                "\",\"ttl\":" + std::to_string(a.ttl) + ",\"uris\":[" + uris + "]}";
    } else if (a.mode == "error") {
        reply = "{\"error\":\"not issuing credentials to " + user + "\"}";
    }
    const char *to = natsMsg_GetReply(msg);
    if (!reply.empty() && to != nullptr)
        natsConnection_Publish(nc, to, reply.data(), static_cast<int>(reply.size()));
    natsMsg_Destroy(msg);
}

std::string Field(const std::string &path, const std::string &key) {
    FILE *f = std::fopen(path.c_str(), "r");
    char line[512];
    std::string v;
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        std::string l = line;
        if (l.rfind(key + " = ", 0) == 0) v = l.substr(key.size() + 3);
    }
    if (f != nullptr) std::fclose(f);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 8) {
        std::fprintf(stderr,
                     "usage: turn_responder URL CA CREDS ok|error|silent SECRET TTL URI...\n");
        return 2;
    }
    // Blocked here, before libnats makes its threads: sigwait takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Args a;
    a.mode = argv[4];
    a.secret = argv[5];
    a.ttl = std::atol(argv[6]);
    for (int i = 7; i < argc; ++i) a.uris.push_back(argv[i]);
    natsOptions *o = nullptr;
    natsConnection *nc = nullptr;
    natsSubscription *sub = nullptr;
    const std::string user = Field(argv[3], "user"), pw = Field(argv[3], "password");
    natsStatus s = natsOptions_Create(&o);
    if (s == NATS_OK) s = natsOptions_SetURL(o, argv[1]);
    if (s == NATS_OK) s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(o, argv[2]);
    if (s == NATS_OK) s = natsOptions_SetUserInfo(o, user.c_str(), pw.c_str());
    if (s == NATS_OK) s = natsConnection_Connect(&nc, o);
    natsOptions_Destroy(o);
    if (s == NATS_OK)
        s = natsConnection_QueueSubscribe(&sub, nc, "turn.cred.*", "turncred", OnMsg, &a);
    if (s == NATS_OK) s = natsConnection_FlushTimeout(nc, 5000);
    if (s != NATS_OK) {
        std::fprintf(stderr, "turn_responder: %s\n", natsStatus_GetText(s));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
    return 0;
}

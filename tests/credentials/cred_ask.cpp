// A broker user asking for TURN credentials, as a device or client does:
//   cred_ask URLS CA CREDS SUBJECT [COUNT [BODY_BYTES [TIMEOUT_MS]]]
// connects as the user of the credentials file CREDS (its inbox under
// _INBOX_<user>., the prefix its permissions allow), sends COUNT requests
// (default 1) with a body of BODY_BYTES bytes (default 0) to SUBJECT and
// prints one line per request:
//   reply <body>
//   error no responders | error timeout | error refused: <broker's text>
// Exit status 0 when every request got a line, 1 when the connection failed.
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "pl_rendezvous.h"

namespace {

std::mutex gMu;
std::string gRefusal;  // the last publish refusal the broker sent

void OnError(natsConnection *nc, natsSubscription *, natsStatus err, void *) {
    if (err != NATS_NOT_PERMITTED) return;
    const char *t = nullptr;
    natsConnection_GetLastError(nc, &t);
    std::lock_guard<std::mutex> lk(gMu);
    gRefusal = t != nullptr ? t : "not permitted";
}

std::string TakeRefusal() {
    std::lock_guard<std::mutex> lk(gMu);
    std::string r;
    r.swap(gRefusal);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5 || argc > 8) {
        std::fprintf(stderr,
                     "usage: cred_ask URLS CA CREDS SUBJECT [COUNT [BODY_BYTES [TIMEOUT_MS]]]\n");
        return 2;
    }
    const std::string subject = argv[4];
    const int count = argc > 5 ? std::atoi(argv[5]) : 1;
    const std::string body(argc > 6 ? static_cast<size_t>(std::atoi(argv[6])) : 0, 'x');
    const int64_t timeoutMs = argc > 7 ? std::atoll(argv[7]) : 2000;
    pl::nat::BrokerCredentials creds;
    std::string err;
    if (!pl::nat::LoadCredentials(argv[3], &creds, &err)) {
        std::fprintf(stderr, "cred_ask: %s\n", err.c_str());
        return 1;
    }
    std::vector<std::string> urls;
    std::stringstream ss(argv[1]);
    for (std::string u; std::getline(ss, u, ',');) urls.push_back(u);
    std::vector<const char *> up;
    for (const auto &u : urls) up.push_back(u.c_str());

    natsOptions *o = nullptr;
    natsConnection *nc = nullptr;
    const std::string prefix = "_INBOX_" + creds.user;
    natsStatus s = natsOptions_Create(&o);
    if (s == NATS_OK) s = natsOptions_SetServers(o, up.data(), static_cast<int>(up.size()));
    if (s == NATS_OK) s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(o, argv[2]);
    if (s == NATS_OK) s = natsOptions_SetUserInfo(o, creds.user.c_str(), creds.password.c_str());
    if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(o, prefix.c_str());
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, OnError, nullptr);
    if (s == NATS_OK) s = natsConnection_Connect(&nc, o);
    natsOptions_Destroy(o);
    if (s != NATS_OK) {
        std::fprintf(stderr, "cred_ask: connecting: %s\n", natsStatus_GetText(s));
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        natsMsg *m = nullptr;
        s = natsConnection_Request(&m, nc, subject.c_str(), body.data(),
                                   static_cast<int>(body.size()), timeoutMs);
        std::string refusal = TakeRefusal();
        if (s == NATS_OK) {
            std::printf("reply %.*s\n", natsMsg_GetDataLength(m), natsMsg_GetData(m));
            natsMsg_Destroy(m);
        } else if (!refusal.empty()) {
            std::printf("error refused: %s\n", refusal.c_str());
        } else if (s == NATS_NO_RESPONDERS) {
            std::printf("error no responders\n");
        } else if (s == NATS_TIMEOUT) {
            std::printf("error timeout\n");
        } else {
            std::printf("error %s\n", natsStatus_GetText(s));
        }
        std::fflush(stdout);
    }
    natsConnection_Destroy(nc);
    nats_CloseAndWait(2000);
    return 0;
}

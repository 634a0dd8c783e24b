// P2PTurnCredentials: short-lived TURN credentials for the broker's users.
//
// DESIGN: the main thread reads the configuration, starts the service
// (cred_service.h: libnats' threads answer the requests), then waits for a
// stop request (SIGINT/SIGTERM, taken with qxapp::os::WaitStopRequest,
// never in a signal handler), waking once a minute for the summary line
// and once a second to see whether the broker refused the service for good.
#include <nats/nats.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app_os.h"
#include "app_support.h"
#include "cred_config.h"
#include "cred_issue.h"
#include "cred_service.h"

namespace {

constexpr int kSecretBytes = 32;  // 256 random bits, written as 64 hex digits
constexpr int kSummarySeconds = 60;
// Upper limit of one wait in the main loop, and so roughly how late a fatal broker error is
// noticed.
constexpr int kFatalCheckMs = 1000;

// Makes the secret, writes it to a new file and prints the set-up steps, which name the path but
// never show the secret. Returns the exit status of the process.
int NewSecret(const std::string &path) {
    unsigned char raw[kSecretBytes];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        std::fprintf(stderr, "P2PTurnCredentials: no random bytes from OpenSSL\n");
        return 1;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : raw) {
        // High half first: 0xa7 becomes "a7". The 64 digits fit the limits of CheckSecret.
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    // The line end lets the printed cat command close the static-auth-secret line in
    // turnserver.conf.
    text += '\n';
    OPENSSL_cleanse(raw, sizeof raw);
    std::string err;
    bool exists = false;
    bool ok = qxapp::os::WriteNewPrivateFile(path, text.data(), text.size(), &err, &exists);
    // Wiped before the result is looked at, so the failure path is covered as well.
    qxapp::Wipe(text);
    if (!ok) {
        std::fprintf(stderr, "P2PTurnCredentials: %s: %s\n", path.c_str(),
                     exists ? "exists already (never overwritten)" : err.c_str());
        return 1;
    }
    // The path fills three places: the first line, the secret_file example and the cat command.
    std::printf(
        "New TURN secret written to %s (mode 600).\n"
        "\n"
        "A first set-up: the service reads it from there (secret_file = \"%s\" in\n"
        "its configuration). coturn takes the same secret only in its configuration\n"
        "file (it reads no file of its own for it, and on turnserver's command line\n"
        "every local user could read it). Add these two lines to turnserver.conf\n"
        "without showing the secret on the screen, e.g.:\n"
        "\n"
        "  { echo use-auth-secret; printf 'static-auth-secret='; cat '%s'; } \\\n"
        "      >> /etc/turnserver.conf\n"
        "\n"
        "keep turnserver.conf readable only by root and coturn's user (chmod 640,\n"
        "chgrp turnserver), and restart coturn (it reads the file only when it\n"
        "starts).\n"
        "\n"
        "A change of the secret: keep the old static-auth-secret line, or peers still\n"
        "holding credentials made with it are refused. Add the new line beside it\n"
        "(coturn tries each) and restart coturn, then put this file in place of\n"
        "secret_file and send SIGHUP to every replica of this service; once ttl\n"
        "seconds have passed, remove the old line and restart coturn again\n"
        "(docs/peer-to-peer.md, \"Changing the secret\").\n",
        path.c_str(), path.c_str(), path.c_str());
    // A failed write of the instructions gives status 1, although the secret file exists by then.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Separates with commas and adds none at the ends; an empty list gives an empty string.
std::string Join(const std::vector<std::string> &v) {
    std::string out;
    for (const auto &s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

// SIGHUP: the secret file again. The TURN servers must accept both secrets
// until the credentials made with the old one expire.
void ReloadSecret(const std::string &file, qxcred::Issuer &issuer) {
    std::string secret, why;
    // The issuer is touched only after the new secret has passed every check, so a bad file never
    // interrupts the service.
    if (!qxcred::ReadSecret(file, &secret, &why)) {
        qxcred::Log("reload: %s; still issuing with the previous secret", why.c_str());
        return;
    }
    issuer.SetSecret(secret);
    // SetSecret has made its own copy, so this one can go.
    qxapp::Wipe(secret);
    qxcred::Log(
        "reload: secret re-read from %s; new credentials use it (keep the previous one on the "
        "TURN servers for %d s more, until those made with it expire)",
        file.c_str(), issuer.Ttl());
}

}  // namespace

int main(int argc, char **argv) {
    qxapp::KeepCryptoUntilExit();
    qxcred::Config cfg;
    int exitCode = 0;
    qxcred::LoadResult lr = qxcred::LoadConfig(argc, argv, &cfg, &exitCode);
    if (lr == qxcred::LoadResult::NewSecret) return NewSecret(cfg.newSecret);
    // Covers help and version as well as errors; LoadConfig has set exitCode for each of them.
    if (lr != qxcred::LoadResult::Ok) return exitCode;

    // Stop and reload requests wait for the main thread; libnats' threads
    // start below.
    qxapp::os::EnableReloadRequests();
    qxapp::os::BlockStopRequests();

    int rc = 0;
    {
        // Declared before svc, which is given a reference to it, so the service is destroyed first
        // on every way out of this block.
        qxcred::Issuer issuer(cfg.secret, cfg.ttl, cfg.turnServers);
        // The issuer holds its own copy from here on. A reload reads the file again and does not
        // need this one.
        qxapp::Wipe(cfg.secret);
        qxcred::Log(
            "answering %s in queue group %s on the broker %s as %s: ttl %d s, %zu TURN "
            "URIs (%s)",
            qxcred::kSubscribeSubject, qxcred::kQueueGroup, Join(cfg.broker.servers).c_str(),
            cfg.broker.credentials.user.c_str(), cfg.ttl, cfg.turnServers.size(),
            Join(cfg.turnServers).c_str());
        std::string err;
        bool authRefused = false;
        std::unique_ptr<qxcred::Service> svc =
            qxcred::Service::Start(cfg.broker, issuer, &err, &authRefused);
        // Done whether or not the start succeeded, and only after Start has had the credentials.
        qxapp::Wipe(cfg.broker.credentials.password);
        if (!svc) {
            qxcred::Log("%s", err.c_str());
            // A broker that refuses the login counts as a configuration error and exits with 2;
            // other start failures exit with 1.
            rc = authRefused ? qxcred::kExitConfig : 1;
        }
        // The steady clock keeps the summary interval right when the system time is changed.
        auto next = std::chrono::steady_clock::now() + std::chrono::seconds(kSummarySeconds);
        // Skipped when the start failed, so control goes straight to the clean-up with rc already
        // set.
        while (svc) {
            int sig = qxapp::os::WaitStopRequest(kFatalCheckMs);
            // Tested before the general signal branch, which would end the loop.
            if (sig == qxapp::os::kReloadRequest) {
                ReloadSecret(cfg.secretFile, issuer);
                continue;
            }
            if (sig > 0) {
                qxcred::Log("signal %d: stopping", sig);
                break;
            }
            // Reached when the wait ended without a signal. The service has given up for good
            // here, so the process ends with status 1.
            if (std::string f = svc->Fatal(); !f.empty()) {
                qxcred::Log("%s", f.c_str());
                rc = 1;
                break;
            }
            if (std::chrono::steady_clock::now() < next) continue;
            // Advances from the planned time, not from now, so late wake-ups do not add up: waking
            // at 60.8 s still puts the next summary at 120 s.
            next += std::chrono::seconds(kSummarySeconds);
            qxcred::Counts c = svc->TakeCounts();
            // A minute without requests writes no line.
            if (c.issued == 0 && c.refused == 0 && c.dropped == 0) continue;
            std::string line = "issued " + std::to_string(c.issued) + " credentials in the last " +
                               std::to_string(kSummarySeconds) + " s";
            if (c.refused > 0) {
                line += "; refused " + std::to_string(c.refused) + " requests";
                if (c.refusalsNotLogged > 0)
                    line += " (" + std::to_string(c.refusalsNotLogged) + " not logged)";
            }
            if (c.dropped > 0)
                line += "; dropped " + std::to_string(c.dropped) +
                        " requests (they came faster than they were answered)";
            qxcred::Log("%s", line.c_str());
        }
        if (svc) {
            // Read before the reset, since the service is gone afterwards. The closing line is
            // left out when the service never started.
            uint64_t total = svc->IssuedTotal();
            svc.reset();
            qxcred::Log("stopped: %llu credentials issued since the start",
                        static_cast<unsigned long long>(total));
        }
    }
    // Comes after the block so that the service is already destroyed when the NATS library shuts
    // down. It waits at most 2000 ms for the library to finish.
    nats_CloseAndWait(2000);
    return rc;
}

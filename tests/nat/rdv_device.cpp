// A device for the rendezvous tests, in a process of its own (so a test can
// stop it with SIGSTOP): answers offers on sig.dev.<DID> with its identity,
// prints "registered <url>" once it is registered, and runs until its
// standard input closes.
//   rdv_device SETTINGS DID IDENTITY
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pl_rendezvous.h"
#include "pl_signal.h"
#include "rdv_util.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: rdv_device SETTINGS DID IDENTITY\n");
        return 2;
    }
    pl::nat::BrokerConfig cfg;
    std::string err;
    if (!pl::nat::LoadBrokerConfigFile(argv[1], &cfg, &err)) {
        std::fprintf(stderr, "rdv_device: %s\n", err.c_str());
        return 1;
    }
    pl::nat::SignalResult sr;
    auto signer = pl::nat::DeviceSigner::Load(argv[3], argv[2], &sr, &err);
    if (!signer) {
        std::fprintf(stderr, "rdv_device: %s\n", err.c_str());
        return 1;
    }
    pl::nat::RdvResult rr;
    auto dev = pl::nat::DeviceEndpoint::Start(
        cfg, argv[2], [&](std::string_view offer) { return rdvtest::AnswerOffer(*signer, offer); },
        &rr, &err);
    if (!dev) {
        std::fprintf(stderr, "rdv_device: %s\n", err.c_str());
        return 1;
    }
    if (!dev->WaitRegistered(10000)) {
        std::fprintf(stderr, "rdv_device: not registered: %s\n", dev->LastError().c_str());
        return 1;
    }
    std::printf("registered %s\n", dev->ConnectedUrl().c_str());
    std::fflush(stdout);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    dev.reset();
    return 0;
}

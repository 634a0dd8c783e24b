// A broker cluster for tests written in Python: starts NODES nats-server
// processes (rdv_cluster.h: TLS, a throwaway CA, per-user rights), writes
// each user's credentials file, prints what a test needs, one item a line:
//   url I tls://127.0.0.1:PORT
//   pid I PID                (node I's nats-server, for a test that kills it)
//   ca PATH
//   creds USER PATH          (USER is dev-<DID>, cli-<NAME> or svc-turncred)
//   ready
// and runs until its standard input closes (the brokers die with it).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "rdv_cluster.h"

namespace {
std::vector<std::string> Split(const std::string &s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: rdv_cluster_tool DIR NODES DID[,DID..] CLIENT[,CLIENT..]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int nodes = std::atoi(argv[2]);
    std::filesystem::create_directories(dir);
    auto devices = Split(argv[3]), clients = Split(argv[4]);
    rdvtest::Cluster c(dir, nodes, devices, clients);
    std::string why;
    if (nodes < 1 || !c.Start(&why)) {
        std::fprintf(stderr, "rdv_cluster_tool: %s\n", why.c_str());
        return 1;
    }
    std::vector<int> all;
    for (int i = 0; i < nodes; ++i) {
        all.push_back(i);
        std::printf("url %d %s\n", i, c.Url(i).c_str());
        std::printf("pid %d %d\n", i, static_cast<int>(c.Pid(i)));
    }
    std::printf("ca %s\n", c.CaFile().c_str());
    std::vector<std::string> users;
    for (const auto &d : devices) users.push_back("dev-" + d);
    for (const auto &n : clients) users.push_back("cli-" + n);
    users.push_back(rdvtest::kTurnServiceUser);
    for (const auto &u : users) {
        c.WriteSettings(u, all);
        std::printf("creds %s %s/%s.creds\n", u.c_str(), dir.c_str(), u.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

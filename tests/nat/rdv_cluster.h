// A throwaway broker cluster for the rendezvous tests: a CA and a server
// certificate made with the openssl command, then N nats-server processes
// on loopback ports, joined by routes, with TLS for clients and the
// per-user permissions the product relies on:
//   dev-<DID>  subscribe sig.dev.<DID> and _INBOX_dev-<DID>.> only; publish
//              replies and turn.cred.dev-<DID> only
//   cli-<X>    publish sig.dev.* and turn.cred.cli-<X> only; subscribe
//              _INBOX_cli-<X>.> only
//   svc-turncred  the TURN credential service: subscribe turn.cred.* only,
//              publish replies only
// Every user's password is "pw-<user>". Processes are killed when the
// cluster object goes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rdvtest {

inline constexpr char kTurnServiceUser[] = "svc-turncred";

struct Node {
    pid_t pid = -1;
    uint16_t port = 0;
    uint16_t routePort = 0;
    std::string conf;
    std::string log;     // its stderr so far, under the cluster's mutex
    std::thread reader;  // copies its stderr into log
};

class Cluster {
   public:
    // dir: an empty directory for certificates, configs and credentials.
    // devices / clients: the DIDs and client names given users.
    Cluster(std::string dir, int nodes, std::vector<std::string> devices,
            std::vector<std::string> clients);
    ~Cluster();

    // Starts every node and waits until each reports it is ready and, with
    // more than one node, that its routes to all others are up. False with
    // the logs in *why.
    bool Start(std::string *why);
    // Kills node i (SIGKILL) and reaps it.
    void Kill(int i);
    // Gives user another password on every node (its configuration is
    // written again and reloaded: SIGHUP); true once each node has
    // reloaded. The credentials files are not touched.
    bool SetPassword(const std::string &user, const std::string &password);
    pid_t Pid(int i) const { return nodes_[static_cast<size_t>(i)]->pid; }
    std::string Url(int i) const;
    int NodeOfUrl(const std::string &url) const;  // -1 when none
    size_t Size() const { return nodes_.size(); }

    // Writes the broker settings file for user (and its credentials file,
    // mode cmode) naming the given nodes; returns the settings file's path.
    std::string WriteSettings(const std::string &user, const std::vector<int> &nodes,
                              unsigned cmode = 0600, const std::string &password = "");
    const std::string &Dir() const { return dir_; }
    const std::string &CaFile() const { return ca_; }

   private:
    bool WaitLog(int i, const std::string &needle, int count, int timeoutMs);
    std::string dir_, ca_, cert_, key_;
    std::vector<std::string> devices_, clients_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::mutex mu_;
    std::condition_variable cv_;
};

// Starts argv[0] with the given descriptors as its standard input, output
// and error (-1: /dev/null). The child is killed when this process dies,
// however it dies, so no broker outlives a crashed test. -1 on failure.
pid_t Spawn(const std::vector<std::string> &argv, int in, int out, int err);

// Runs a shell command; true when it exits 0.
bool Shell(const std::string &cmd);
// A fresh directory under the system's temporary directory.
std::string TempDir(const std::string &tag);

}  // namespace rdvtest

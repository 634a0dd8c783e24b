/*
 * Builds a throwaway nats-server cluster for tests out of openssl, fork and exec, and text config
 * files. Start writes certificates and one config per node, spawns the servers and gives each a
 * reader thread that copies its stderr into the node's log. Those logs, guarded by the cluster's
 * mutex, are the only sign of progress: startup, route joining and password reloads all wait for a
 * line to turn up in them. Start has to run before settings are written, since it sets the CA path
 * they name.
 */
#include "rdv_cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/test_sockets.h"

namespace rdvtest {

namespace {

// The temporary stream is closed at the end of its statement, so the text is on file before the
// mode is set. Removing the old file first means its mode cannot get in the way of a rewrite.
void WriteFile(const std::string &path, const std::string &text, unsigned mode) {
    std::filesystem::remove(path);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

size_t Count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

pid_t Spawn(const std::vector<std::string> &args, int in, int out, int err) {
    // Built before the fork because allocating memory is not async-signal-safe, and reader threads
    // may be running by then. The pointers borrow from args, which outlives their use.
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    // The parent returns here with the child's pid, or -1 if the fork failed. A failed exec is not
    // seen here: it shows only as the child exiting with 127.
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl, so a changed parent pid reveals
    // one that died between fork and prctl.
    if (::getppid() != parent) ::_exit(127);  // the parent died already
    // dup2 clears close-on-exec on the copies, so pipe ends opened with O_CLOEXEC still reach the
    // new program as descriptors 0 to 2.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(err >= 0 ? err : null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

bool Shell(const std::string &cmd) {
    return std::system(cmd.c_str()) == 0;
}

std::string TempDir(const std::string &tag) {
    std::string t = (std::filesystem::temp_directory_path() /
                     (tag + "-" + std::to_string(::getpid()) + "-XXXXXX"))
                        .string();
    // mkdtemp fills in the X characters in place, so t must be a writable string; a failure gives
    // an empty path.
    char *d = ::mkdtemp(t.data());
    return d ? std::string(d) : std::string();
}

Cluster::Cluster(std::string dir, int nodes, std::vector<std::string> devices,
                 std::vector<std::string> clients)
    : dir_(std::move(dir)), devices_(std::move(devices)), clients_(std::move(clients)) {
    for (int i = 0; i < nodes; ++i) {
        // Held by pointer so that a node's address, which its reader thread keeps, does not depend
        // on the vector's storage.
        auto n = std::make_unique<Node>();
        n->port = tsock::FreePort();
        n->routePort = tsock::FreePort();
        nodes_.push_back(std::move(n));
    }
}

// Kill joins each reader, so no thread still uses the mutex or the logs when the members go. The
// directory is then deleted with everything in it, including files the test put there.
Cluster::~Cluster() {
    for (size_t i = 0; i < nodes_.size(); ++i) Kill(static_cast<int>(i));
    std::filesystem::remove_all(dir_);
}

bool Cluster::Start(std::string *why) {
    ca_ = dir_ + "/ca.pem";
    cert_ = dir_ + "/server.pem";
    key_ = dir_ + "/server.key";
    const std::string d = dir_;
    WriteFile(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n", 0600);
    if (!Shell("cd " + d +
               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
               "-keyout ca.key -out ca.pem -days 2 -subj /CN=rdv-test-ca 2>/dev/null >&2"
               " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
               "-keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null >&2"
               " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
               "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null >&2")) {
        *why = "openssl could not make the test certificates";
        return false;
    }
    // Every node gets the same user list. SetPassword finds a user by the exact text from "{
    // user:" up to the opening quote of the password, so the two must change together.
    std::string users;
    // Each user may ask for TURN credentials only on the subject carrying
    // its own name (turn.cred.<user>): the service takes the identity from it.
    for (const auto &did : devices_) {
        // allow_responses lets a device publish one reply to the reply subject of a request it
        // received, though its publish list names no client inbox.
        const std::string u = "dev-" + did;
        users += "    { user: \"" + u + "\", password: \"pw-" + u +
                 "\", permissions: { publish: { allow: [\"turn.cred." + u +
                 "\"] }, subscribe: { allow: [\"sig.dev." + did + "\", \"_INBOX_" + u +
                 ".>\"] }, allow_responses: { max: 1, expires: \"60s\" } } }\n";
    }
    for (const auto &c : clients_) {
        const std::string u = "cli-" + c;
        users += "    { user: \"" + u + "\", password: \"pw-" + u +
                 "\", permissions: { publish: { allow: [\"sig.dev.*\", \"turn.cred." + u +
                 "\"] }, subscribe: { allow: [\"_INBOX_" + u + ".>\"] } } }\n";
    }
    users += "    { user: \"" + std::string(kTurnServiceUser) + "\", password: \"pw-" +
             kTurnServiceUser +
             "\", permissions: { publish: { deny: [\">\"] }, subscribe: { allow: "
             "[\"turn.cred.*\"] }, allow_responses: { max: 1, expires: \"10s\" } } }\n";
    for (size_t i = 0; i < nodes_.size(); ++i) {
        Node &n = *nodes_[i];
        std::string routes;
        // Every node names the first; the others find each other through it.
        if (i > 0) routes = "nats-route://127.0.0.1:" + std::to_string(nodes_[0]->routePort);
        std::string conf = "server_name: n" + std::to_string(i) +
                           "\nhost: 127.0.0.1\nport: " + std::to_string(n.port) +
                           "\ntls { cert_file: \"" + cert_ + "\", key_file: \"" + key_ +
                           "\", ca_file: \"" + ca_ + "\", timeout: 2 }\n" +
                           "authorization { users: [\n" + users + "] }\n";
        if (nodes_.size() > 1)
            conf += "cluster { name: rdv, host: 127.0.0.1, port: " + std::to_string(n.routePort) +
                    ", routes: [" + routes + "] }\n";
        n.conf = d + "/n" + std::to_string(i) + ".conf";
        WriteFile(n.conf, conf, 0600);

        int fds[2];
        // Close-on-exec keeps nodes spawned later from inheriting this write end. If they held it,
        // this node's reader would not see the end of the pipe when the node dies.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            *why = "pipe";
            return false;
        }
        n.pid = Spawn({RDV_NATS_SERVER, "-c", n.conf}, -1, -1, fds[1]);
        ::close(fds[1]);
        if (n.pid < 0) {
            ::close(fds[0]);
            *why = "cannot start nats-server";
            return false;
        }
        n.reader = std::thread([this, fd = fds[0], node = &n] {
            char buf[4096];
            ssize_t r;
            while ((r = ::read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lk(mu_);
                node->log.append(buf, static_cast<size_t>(r));
                cv_.notify_all();
            }
            ::close(fd);
        });
        // On this and later failures the nodes already started keep running until the destructor
        // kills them.
        if (!WaitLog(static_cast<int>(i), "Server is ready", 1, 10000)) {
            std::lock_guard<std::mutex> lk(mu_);
            *why = "node " + std::to_string(i) + " did not start:\n" + n.log;
            return false;
        }
    }
    for (size_t i = 0; nodes_.size() > 1 && i < nodes_.size(); ++i) {
        // Each node must log one route per other node: with 3 nodes, at least 2 lines.
        if (!WaitLog(static_cast<int>(i), "Route connection created",
                     static_cast<int>(nodes_.size() - 1), 10000)) {
            std::lock_guard<std::mutex> lk(mu_);
            *why = "node " + std::to_string(i) + " did not join the cluster:\n" + nodes_[i]->log;
            return false;
        }
    }
    return true;
}

bool Cluster::WaitLog(int i, const std::string &needle, int count, int timeoutMs) {
    std::unique_lock<std::mutex> lk(mu_);
    // The whole log is counted on each wake, so lines that arrived before the call count too.
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        return Count(nodes_[static_cast<size_t>(i)]->log, needle) >= static_cast<size_t>(count);
    });
}

// The order matters: the reader ends only once the server's death closes the pipe, so joining
// before the kill would hang. Resetting pid makes a second call harmless, and the port and log
// stay readable.
void Cluster::Kill(int i) {
    Node &n = *nodes_[static_cast<size_t>(i)];
    if (n.pid > 0) {
        ::kill(n.pid, SIGKILL);
        int st = 0;
        ::waitpid(n.pid, &st, 0);
        n.pid = -1;
    }
    if (n.reader.joinable()) n.reader.join();
}

bool Cluster::SetPassword(const std::string &user, const std::string &password) {
    const std::string key = "{ user: \"" + user + "\", password: \"";
    for (size_t i = 0; i < nodes_.size(); ++i) {
        Node &n = *nodes_[i];
        std::ifstream in(n.conf);
        std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at = conf.find(key);
        if (at == std::string::npos) return false;
        at += key.size();
        // at is just past the opening quote, so the distance to the next quote is the old
        // password's length: 12 for pw-dev-D0001.
        conf.replace(at, conf.find('"', at) - at, password);
        WriteFile(n.conf, conf, 0600);
        int reloads;
        {
            // Counted before the signal, so an earlier reload cannot pass for this one: after one
            // reload, the wait is for a second line. The block ends before WaitLog, which takes
            // the same mutex.
            std::lock_guard<std::mutex> lk(mu_);
            reloads = static_cast<int>(Count(n.log, "Reloaded server configuration"));
        }
        if (::kill(n.pid, SIGHUP) != 0 ||
            !WaitLog(static_cast<int>(i), "Reloaded server configuration", reloads + 1, 10000))
            return false;
    }
    return true;
}

std::string Cluster::Url(int i) const {
    return "tls://127.0.0.1:" + std::to_string(nodes_[static_cast<size_t>(i)]->port);
}

int Cluster::NodeOfUrl(const std::string &url) const {
    // All nodes share one address, so the port alone tells them apart.
    for (size_t i = 0; i < nodes_.size(); ++i)
        if (url.find(":" + std::to_string(nodes_[i]->port)) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

std::string Cluster::WriteSettings(const std::string &user, const std::vector<int> &nodes,
                                   unsigned cmode, const std::string &password) {
    // File names come from the user alone, so another call for the same user replaces both files.
    // An empty password means the one Start configured.
    std::string creds = dir_ + "/" + user + ".creds";
    WriteFile(creds,
              "# broker user\nuser = " + user +
                  "\npassword = " + (password.empty() ? "pw-" + user : password) + "\n",
              cmode);
    std::string urls;
    for (int i : nodes) urls += (urls.empty() ? "" : ",") + Url(i);
    std::string path = dir_ + "/" + user + ".broker";
    WriteFile(
        path,
        "broker_url = " + urls + "\nbroker_ca = " + ca_ + "\nbroker_credentials = " + creds + "\n",
        0600);
    return path;
}

}  // namespace rdvtest

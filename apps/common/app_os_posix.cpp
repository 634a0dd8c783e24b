// POSIX half of the programs' operating-system layer (see app_os.h).
//
// DESIGN: stop requests are SIGINT and SIGTERM, blocked in every thread
// from the start and taken synchronously with sigtimedwait, so no code runs
// in an asynchronous signal context. WakeStopWaiter sends SIGUSR1 to the
// process, which is blocked and in the waited set as well.
#include "app_os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qxapp::os {

namespace {
bool gReload = false;  // set before any thread starts

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);  // the wake-up
    if (gReload) sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

void EnableReloadRequests() {
    gReload = true;
}

std::string ErrnoText(int e) {
    char buf[128];
    // GNU strerror_r returns the text (possibly not in buf).
    const char *t = strerror_r(e, buf, sizeof buf);
    return t != nullptr ? t : "unknown error";
}

void BlockStopRequests() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitStopRequest(int timeoutMs) {
    sigset_t set = StopSet();
    int sig;
    if (timeoutMs < 0) {
        int s = 0;
        sig = sigwait(&set, &s) == 0 ? s : -1;
    } else {
        timespec tick{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
        sig = sigtimedwait(&set, nullptr, &tick);
    }
    if (sig == SIGHUP && gReload) return kReloadRequest;
    return (sig == SIGINT || sig == SIGTERM) ? sig : 0;
}

void WakeStopWaiter() {
    kill(getpid(), SIGUSR1);
}

void ExitNow(int code) {
    _exit(code);
}

bool Pipe(int fds[2]) {
    return ::pipe2(fds, O_CLOEXEC) == 0;
}

int DupHigh(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

bool IsTerminal(int fd) {
    return ::isatty(fd) == 1;
}

bool SameTerminal(int a, int b) {
    struct stat sa, sb;
    if (!IsTerminal(a) || !IsTerminal(b) || fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
    return sa.st_rdev == sb.st_rdev;
}

int TerminalColumns(int fd) {
    winsize ws;
    return ::ioctl(fd, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

long Read(int fd, void *p, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        return static_cast<long>(r);
    }
}

void WriteAll(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        c += w;
        n -= static_cast<size_t>(w);
    }
}

bool CheckPrivateFile(const std::string &path, std::string *err) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *err = path + ": " + ErrnoText(errno);
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        *err = path + " holds secrets but is accessible to group or others (mode " + mode +
               "); run: chmod 600 " + path;
        return false;
    }
    return true;
}

bool WriteNewPrivateFile(const std::string &path, const void *data, size_t n, std::string *err,
                         bool *exists) {
    *exists = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *exists = errno == EEXIST;
        *err = ErrnoText(errno);
        return false;
    }
    // The creation mode is narrowed by the umask only; make it exact.
    bool ok = ::fchmod(fd, 0600) == 0;
    const char *c = static_cast<const char *>(data);
    while (ok && n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        c += w;
        n -= static_cast<size_t>(w);
    }
    ok = ok && ::fsync(fd) == 0;
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(path.c_str());
        *err = ErrnoText(e);
    }
    return ok;
}

bool MakePrivateFolder(const std::string &path, std::string *err, bool *noParent) {
    *noParent = false;
    if (::mkdir(path.c_str(), 0700) != 0) {
        *noParent = errno == ENOENT;
        *err = ErrnoText(errno);
        return false;
    }
    // The creation mode is narrowed by the umask only; make it exact.
    if (::chmod(path.c_str(), 0700) != 0) {
        *err = ErrnoText(errno);
        ::rmdir(path.c_str());
        return false;
    }
    return true;
}

bool FileSize(const std::string &path, bool *regular, uint64_t *size, std::string *err) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *err = ErrnoText(errno);
        return false;
    }
    *regular = S_ISREG(st.st_mode);
    *size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

bool SetEnv(const char *name, const std::string &value) {
    return ::setenv(name, value.c_str(), 1) == 0;
}

std::string AddrText(uint32_t addrNet) {
    char buf[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = addrNet;
    if (::inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return "?";
    return buf;
}

uint32_t NetToHost32(uint32_t v) {
    return ntohl(v);
}

}  // namespace qxapp::os

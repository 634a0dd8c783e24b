// DESIGN: two relay threads, one per pipe (a blocking read each: pipes
// cannot be polled on every system), are the only readers; every write to
// the real outputs, by a relay or by the main thread, happens under mu_, so
// a log line never lands inside a redraw. The standard-error relay alone
// keeps the started line (pending) and counts exit lines (exits_, atomic).
#include "console.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app_os.h"

namespace qxcli {

namespace {

constexpr const char *kExitLine = "thread_P2P_Connect exit";

void WriteAll(int fd, const char *p, size_t n) {
    qxapp::os::WriteAll(fd, p, n);
}

void WriteAll(int fd, const std::string &s) {
    WriteAll(fd, s.data(), s.size());
}

}  // namespace

bool Console::Start() {
    int errPipe[2], outPipe[2];
    if (!qxapp::os::Pipe(errPipe)) return false;
    if (!qxapp::os::Pipe(outPipe)) {
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    origOut_ = qxapp::os::DupHigh(1);
    origErr_ = qxapp::os::DupHigh(2);
    tty_ = qxapp::os::IsTerminal(origOut_);
    sameTerminal_ = tty_ && qxapp::os::SameTerminal(origOut_, origErr_);
    ::dup2(errPipe[1], 2);
    ::dup2(outPipe[1], 1);
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    errRd_ = errPipe[0];
    outRd_ = outPipe[0];
    relay_ = std::thread([this] { RelayErr(); });
    relayOut_ = std::thread([this] { RelayOut(); });
    return true;
}

void Console::Stop() {
    if (!relay_.joinable()) return;
    std::fflush(stdout);
    std::fflush(stderr);
    // Putting the real outputs back closes the pipes' last write ends; the
    // relay drains them and ends at end of file.
    ::dup2(origOut_, 1);
    ::dup2(origErr_, 2);
    relay_.join();
    relayOut_.join();
    ::close(errRd_);
    ::close(outRd_);
}

void Console::ClearBlockLocked() {
    if (!drawn_ || block_.empty()) return;
    char esc[32];
    std::snprintf(esc, sizeof esc, "\r\033[%zuA\033[J", block_.size());
    WriteAll(origOut_, esc);
    drawn_ = false;
}

void Console::DrawBlockLocked() {
    if (block_.empty()) return;
    size_t width = 200;
    int cols = qxapp::os::TerminalColumns(origOut_);
    if (cols > 1) width = static_cast<size_t>(cols - 1);
    std::string out;
    if (drawn_) {
        char esc[32];
        std::snprintf(esc, sizeof esc, "\r\033[%zuA", block_.size());
        out += esc;
    }
    for (const std::string &l : block_) {
        out += "\033[2K";
        out += l.size() > width ? l.substr(0, width) : l;
        out += "\n";
    }
    WriteAll(origOut_, out);
    drawn_ = true;
}

void Console::ShowBlock(const std::vector<std::string> &lines) {
    std::lock_guard<std::mutex> g(mu_);
    if (drawn_ && lines == block_) return;
    if (drawn_ && lines.size() != block_.size()) ClearBlockLocked();
    block_ = lines;
    DrawBlockLocked();
}

void Console::PrintStatus(const std::string &line) {
    std::lock_guard<std::mutex> g(mu_);
    WriteAll(origOut_, line + "\n");
}

void Console::Note(const std::string &line) {
    std::lock_guard<std::mutex> g(mu_);
    bool redraw = sameTerminal_ && drawn_;
    if (redraw) ClearBlockLocked();
    WriteAll(origErr_, "P2PTunnelAgent: " + line + "\n");
    if (redraw) DrawBlockLocked();
}

void Console::PassErrLine(const char *p, size_t n) {
    if (std::string_view(p, n).find(kExitLine) != std::string_view::npos)
        exits_.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> g(mu_);
    bool redraw = sameTerminal_ && drawn_;
    if (redraw) ClearBlockLocked();
    WriteAll(origErr_, p, n);
    if (redraw) DrawBlockLocked();
}

void Console::RelayErr() {
    std::string pending;  // a started log line
    char buf[8192];
    for (;;) {
        long n = qxapp::os::Read(errRd_, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0, nl;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            PassErrLine(pending.data() + start, nl + 1 - start);
            start = nl + 1;
        }
        pending.erase(0, start);
        if (pending.size() > 65536) {  // no newline in sight: pass it on as it is
            PassErrLine(pending.data(), pending.size());
            pending.clear();
        }
    }
    if (!pending.empty()) PassErrLine(pending.data(), pending.size());
}

void Console::RelayOut() {
    char buf[8192];
    for (;;) {
        long n = qxapp::os::Read(outRd_, buf, sizeof buf);
        if (n <= 0) break;
        // The library's bare separating newlines would only break the
        // status into blank lines; anything else is passed on.
        std::string_view chunk(buf, static_cast<size_t>(n));
        if (chunk.find_first_not_of('\n') != std::string_view::npos) {
            std::lock_guard<std::mutex> g(mu_);
            bool redraw = tty_ && drawn_;
            if (redraw) ClearBlockLocked();
            WriteAll(origOut_, buf, static_cast<size_t>(n));
            if (redraw) DrawBlockLocked();
        }
    }
}

}  // namespace qxcli

// DESIGN: two relay threads, one per pipe (a blocking read each: pipes
// cannot be polled on every system), are the only readers; every write to
// the real outputs and the log file, by a relay or by the main thread,
// happens under mu_, so a log line never lands inside a redraw. The
// standard-error relay alone keeps the started line (pending), reads the
// events and counts exit lines (exits_, atomic).
//
// Sync: the main thread writes a marker line into its own standard error
// (the pipe); the relay, reading in order, counts it when it gets there.
#include "console.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app_host.h"
#include "app_os.h"

namespace qxcli {

namespace {

constexpr const char *kSyncLine =
    "\x1e"
    "qx-console-sync";
constexpr size_t kMaxEvents = 4096;
constexpr size_t kMaxNotices = 256;

void WriteAll(int fd, const std::string &s) {
    qxapp::os::WriteAll(fd, s.data(), s.size());
}

}  // namespace

bool Console::Start(const ConsoleOptions &opt) {
    opt_ = opt;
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
    if (!relay_.joinable() || stopped_) return;
    stopped_ = true;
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

void Console::Abandon() {
    if (!relay_.joinable() || stopped_) return;
    stopped_ = true;
    std::fflush(stdout);
    std::fflush(stderr);
    int null = qxapp::host::OpenNullDevice();
    if (null >= 0) {
        qxapp::host::Redirect(null, 1);
        qxapp::host::Redirect(null, 2);
        qxapp::host::Close(null);
    } else {
        ::close(1);
        ::close(2);
    }
    relay_.join();
    relayOut_.join();
}

void Console::Final(const std::string &line) {
    std::lock_guard<std::mutex> g(mu_);
    if (opt_.logFile != nullptr) opt_.logFile->Write(qxapp::host::LocalTimeStamp(), line);
    WriteAll(origErr_, line + "\n");
}

size_t Console::Width() const {
    if (!tty_) return 0;
    int cols = qxapp::os::TerminalColumns(origOut_);
    return cols > 1 ? static_cast<size_t>(cols - 1) : 79;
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
    // The lines were fitted to the width already; this cut only guards a
    // terminal that narrowed in between: a line must never wrap.
    size_t width = Width();
    std::string out;
    if (drawn_) {
        char esc[32];
        std::snprintf(esc, sizeof esc, "\r\033[%zuA", block_.size());
        out += esc;
    }
    for (const std::string &l : block_) {
        out += "\033[2K";
        out += width > 0 && l.size() > width ? l.substr(0, width) : l;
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
    if (opt_.logFile != nullptr) opt_.logFile->Write(qxapp::host::LocalTimeStamp(), line);
    WriteAll(origOut_, line + "\n");
}

void Console::ShowErrLocked(const std::string &text) {
    bool redraw = sameTerminal_ && drawn_;
    if (redraw) ClearBlockLocked();
    WriteAll(origErr_, text);
    if (redraw) DrawBlockLocked();
}

void Console::Note(const std::string &line, bool error) {
    const std::string text = "P2PTunnelAgent: " + line;
    std::lock_guard<std::mutex> g(mu_);
    const std::string stamp = qxapp::host::LocalTimeStamp();
    if (opt_.logFile != nullptr) opt_.logFile->Write(stamp, text);
    if (opt_.verbosity < 0 && !error) return;
    ShowErrLocked((opt_.verbosity > 0 ? stamp + " " : std::string()) + text + "\n");
}

void Console::Sync(int timeoutMs) {
    uint64_t want;
    {
        std::lock_guard<std::mutex> g(mu_);
        want = ++syncSent_;
    }
    std::string marker = std::string(kSyncLine) + "\n";
    qxapp::os::WriteAll(2, marker.data(), marker.size());
    std::unique_lock<std::mutex> lk(mu_);
    syncCv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return syncSeen_ >= want; });
}

std::vector<LogEvent> Console::TakeEvents() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<LogEvent> out(events_.begin(), events_.end());
    events_.clear();
    return out;
}

void Console::PassErrLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::lock_guard<std::mutex> g(mu_);
    if (line == kSyncLine) {
        ++syncSeen_;
        syncCv_.notify_all();
        return;
    }
    // The library's formats that end in "\n" leave empty lines: nothing to keep.
    if (line.empty()) return;
    LogEvent ev = ClassifyLogLine(line, &lastError_);
    if (ev.kind == LogEvent::ConnectExit) exits_.fetch_add(1, std::memory_order_acq_rel);
    const std::string stamp = qxapp::host::LocalTimeStamp();
    if (opt_.logFile != nullptr) opt_.logFile->Write(stamp, line);
    if (opt_.verbosity > 0) {
        ShowErrLocked(stamp + " " + std::string(line) + "\n");
    } else if (ev.kind == LogEvent::Notice && shownNotices_.size() < kMaxNotices &&
               shownNotices_.insert(ev.text).second) {
        ShowErrLocked(std::string(line) + "\n");
    }
    if (ev.kind != LogEvent::None && ev.kind != LogEvent::ConnectExit) {
        if (events_.size() >= kMaxEvents) events_.pop_front();
        events_.push_back(std::move(ev));
    }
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
            PassErrLine(std::string_view(pending.data() + start, nl - start));
            start = nl + 1;
        }
        pending.erase(0, start);
        if (pending.size() > 65536) {  // no newline in sight: pass it on as it is
            PassErrLine(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) PassErrLine(pending);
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
            qxapp::os::WriteAll(origOut_, buf, static_cast<size_t>(n));
            if (redraw) DrawBlockLocked();
        }
    }
}

}  // namespace qxcli

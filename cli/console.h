// The program's two output streams, shared with the library.
//
// The library writes its log to standard error and a separating newline to
// standard output on some wire events. The console takes file descriptors 1
// and 2 into pipes and relays them, one thread for each. The library's log
// lines go to the log file with a time stamp, and with -v to standard error
// (stamped too); the transport's own "PeerLink: " lines (keys, pins, the
// init text) are shown on standard error in every mode, each text once. On
// a terminal the status block (one line per device, redrawn in place) is
// cleared before a line is shown and drawn again after it. The library's
// bare separating newlines on standard output are dropped; anything else
// it writes there is passed on.
//
// The relay reads the lines the program needs as events (agent_log.h):
// listen failures, refused opens, the supervisors' exits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_log.h"

namespace qxcli {

struct ConsoleOptions {
    int verbosity = 0;           // -1 only errors, 0 normal, 1 the library's log on stderr
    LogFile *logFile = nullptr;  // may be closed: no log kept
};

class Console {
   public:
    // Takes over descriptors 1 and 2. False (and nothing changed) on failure.
    bool Start(const ConsoleOptions &opt);
    // Gives the descriptors back and passes on what is left in the pipes.
    void Stop();
    // For an exit while library threads may still run: points descriptors
    // 1 and 2 at the null device (whatever they write from now on is gone),
    // drains the pipes, and keeps the real outputs for Final.
    void Abandon();
    // After Abandon: the program's last words (on standard error).
    void Final(const std::string &line);

    // True when the status goes to a terminal (block mode).
    bool Tty() const { return tty_; }
    bool Quiet() const { return opt_.verbosity < 0; }

    // Block mode: the status lines, redrawn in place.
    void ShowBlock(const std::vector<std::string> &lines);
    // Line mode: one status line on standard output.
    void PrintStatus(const std::string &line);
    // The program's own message on standard error ("P2PTunnelAgent: " in
    // front); with -q only when error is true. Always in the log file.
    void Note(const std::string &line, bool error = false);
    // Waits (at most timeoutMs) until everything written to standard
    // error before this call has been relayed.
    void Sync(int timeoutMs);

    int ExitLines() const { return exits_.load(std::memory_order_acquire); }
    // The events read since the last call, oldest first.
    std::vector<LogEvent> TakeEvents();
    // The terminal's width for a status line (0 when not a terminal).
    size_t Width() const;

   private:
    void RelayErr();
    void RelayOut();
    void PassErrLine(std::string_view line);
    void ShowErrLocked(const std::string &text);
    void ClearBlockLocked();
    void DrawBlockLocked();

    ConsoleOptions opt_;
    int origOut_ = -1, origErr_ = -1;  // the real outputs
    int errRd_ = -1, outRd_ = -1;      // read ends of the two pipes
    bool tty_ = false;
    bool sameTerminal_ = false;  // stderr shows on the same terminal as the block
    std::thread relay_;          // standard error
    std::thread relayOut_;       // standard output
    std::atomic<int> exits_{0};
    bool stopped_ = false;

    std::mutex mu_;                       // guards everything below and all writes
    std::vector<std::string> block_;      // lines of the status block
    bool drawn_ = false;                  // the block is on the screen
    std::deque<LogEvent> events_;         // at most kMaxEvents
    std::set<std::string> shownNotices_;  // transport lines shown once each
    std::string lastError_;               // the relay's: see ClassifyLogLine
    uint64_t syncSent_ = 0, syncSeen_ = 0;
    std::condition_variable syncCv_;
};

}  // namespace qxcli

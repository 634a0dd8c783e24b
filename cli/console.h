// The program's two output streams, shared with the library.
//
// The library writes its log to standard error and a separating newline to
// standard output on some wire events. The console takes file descriptors 1
// and 2 into pipes and relays them, one thread for each, so that on a terminal
// the status block (one line per device, redrawn in place) is cleared
// before a log line is passed on and drawn again after it. Log lines are
// passed on byte for byte. The library's bare separating newlines on
// standard output are dropped (they would break the status into blank lines
// or the in-place block); anything else it writes there is passed on.
//
// The relay also counts the supervisor's "thread_P2P_Connect exit" lines, so
// the program knows when a connection's threads have ended.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxcli {

class Console {
   public:
    // Takes over descriptors 1 and 2. False (and nothing changed) on failure.
    bool Start();
    // Gives the descriptors back and passes on what is left in the pipes.
    void Stop();

    // True when the status goes to a terminal (block mode).
    bool Tty() const { return tty_; }

    // Block mode: the status lines, redrawn in place.
    void ShowBlock(const std::vector<std::string> &lines);
    // Line mode: one status line on standard output.
    void PrintStatus(const std::string &line);
    // The program's own message on standard error.
    void Note(const std::string &line);

    int ExitLines() const { return exits_.load(std::memory_order_acquire); }

   private:
    void RelayErr();
    void RelayOut();
    void PassErrLine(const char *p, size_t n);
    void ClearBlockLocked();
    void DrawBlockLocked();

    int origOut_ = -1, origErr_ = -1;  // the real outputs
    int errRd_ = -1, outRd_ = -1;      // read ends of the two pipes
    bool tty_ = false;
    bool sameTerminal_ = false;  // stderr shows on the same terminal as the block
    std::thread relay_;          // standard error
    std::thread relayOut_;       // standard output
    std::atomic<int> exits_{0};

    std::mutex mu_;                   // guards everything below and all writes
    std::vector<std::string> block_;  // lines of the status block
    bool drawn_ = false;              // the block is on the screen
};

}  // namespace qxcli

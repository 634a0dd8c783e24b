// What the program learns from the library's log, and where that log goes.
//
// The library tells a host some things only in its log lines: that a local
// port could not be listened on (and that it later could), and that the
// device answered an open with a failure. Those lines have fixed texts, so
// the program reads them as events; every other line is only passed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qxcli {

struct LogEvent {
    enum Kind {
        None,
        ListenFailed,  // port: a local port; text: why, when the line before said
        Listening,     // port: a local port
        OpenRefused,   // port: the remote port of the mapping; channel: its index
        ConnectExit,   // a connection's supervisor ended
        Notice,        // the transport's own line ("PeerLink: ..."); text: the line
        TunnelLost,    // a tunnel thread ended on a transport error; code: that error
    };
    Kind kind = None;
    int port = 0;
    int channel = -1;
    int32_t code = 0;
    std::string text;
};

// Reads one log line (without its newline). `lastError` carries the reason
// of a failed socket call from one line to the "Setup_TCP_ListenPort failed"
// line that follows it.
LogEvent ClassifyLogLine(std::string_view line, std::string *lastError);

// "Address already in use" -> "address in use"; other texts lower-cased at
// their first letter.
std::string ShortErrnoText(const std::string &text);

// The log file: lines appended with a time stamp; when it passes
// kRotateBytes it is moved to PATH.1 (one older file kept) and begun anew,
// so the log never takes more than twice that on disk.
class LogFile {
   public:
    static constexpr uint64_t kRotateBytes = 8u << 20;
    ~LogFile();
    // Opens (creating folders for the owner only). False with *err.
    bool Open(const std::string &path, std::string *err);
    bool IsOpen() const { return fd_ >= 0; }
    const std::string &Path() const { return path_; }
    // One line; stamp is put in front of it. Not thread-safe: the caller
    // serialises (the console's lock).
    void Write(const std::string &stamp, std::string_view line);

   private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// The default log file: UserStateDir()/qx/P2PTunnelAgent.log, or empty.
std::string DefaultLogPath();

}  // namespace qxcli

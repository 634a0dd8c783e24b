#include "agent_log.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app_host.h"
#include "app_os.h"

namespace qxcli {

namespace {

bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// The number after `prefix` at the start of s; -1 when there is none.
int NumberAfter(std::string_view s, std::string_view prefix) {
    if (!StartsWith(s, prefix)) return -1;
    long v = 0;
    size_t i = prefix.size(), n = 0;
    for (; i < s.size() && n < 6 && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++n)
        v = v * 10 + (s[i] - '0');
    return n == 0 ? -1 : static_cast<int>(v);
}

// The transport error a tunnel thread's exit line ends with ("... ret= -12. ");
// 0 when the line is no such line.
int32_t TunnelExitCode(std::string_view s) {
    if (!StartsWith(s, "Process_CMD: ") && !StartsWith(s, "thread_TCP_DATA_Read Exit for "))
        return 0;
    size_t at = s.rfind("ret= -");
    if (at == std::string_view::npos) return 0;
    int n = NumberAfter(s.substr(at), "ret= -");
    return n > 0 ? -n : 0;
}

// "... errno = 98 (Address already in use)" -> "Address already in use".
std::string ParenText(std::string_view s) {
    size_t open = s.rfind('(');
    size_t close = s.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return "";
    return std::string(s.substr(open + 1, close - open - 1));
}

}  // namespace

std::string ShortErrnoText(const std::string &text) {
    if (text.find("in use") != std::string::npos) return "address in use";
    std::string t = text;
    if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
    return t;
}

LogEvent ClassifyLogLine(std::string_view line, std::string *lastError) {
    LogEvent ev;
    int n;
    if (StartsWith(line, "PeerLink: ")) {
        ev.kind = LogEvent::Notice;
        ev.text = std::string(line);
    } else if (StartsWith(line, "bind failed! errno = ") ||
               StartsWith(line, "create socket failed! errno = ") ||
               (StartsWith(line, "Listen local prot failed: ") &&
                line.find("errno") != std::string_view::npos)) {
        *lastError = ParenText(line);
    } else if ((n = NumberAfter(line, "Setup_TCP_ListenPort failed: ")) > 0) {
        ev.kind = LogEvent::ListenFailed;
        ev.port = n;
        ev.text = ShortErrnoText(*lastError);
        lastError->clear();
    } else if ((n = NumberAfter(line, "Listen local prot OK: ")) > 0) {
        ev.kind = LogEvent::Listening;
        ev.port = n;
    } else if ((n = NumberAfter(line, "CMD_WIRE_OPEN_RESP - appServerPort= ")) >= 0) {
        size_t ch = line.find(". CH= ");
        int c = ch == std::string_view::npos ? -1 : NumberAfter(line.substr(ch), ". CH= ");
        if (c >= 0) {
            ev.kind = LogEvent::OpenRefused;
            ev.port = n;
            ev.channel = c;
        }
    } else if (line == "thread_P2P_Connect exit") {
        ev.kind = LogEvent::ConnectExit;
    } else if (int32_t code = TunnelExitCode(line); code != 0) {
        ev.kind = LogEvent::TunnelLost;
        ev.code = code;
    }
    return ev;
}

LogFile::~LogFile() {
    qxapp::host::Close(fd_);
}

bool LogFile::Open(const std::string &path, std::string *err) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir = fs::path(path).parent_path();
    if (!dir.empty() && !fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) {
            *err = "cannot make the folder " + dir.string() + ": " + ec.message();
            return false;
        }
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    std::string e;
    int fd = qxapp::host::OpenAppendPrivate(path, &e);
    if (fd < 0) {
        *err = path + ": " + e;
        return false;
    }
    uintmax_t sz = fs::file_size(path, ec);
    path_ = path;
    fd_ = fd;
    size_ = ec ? 0 : static_cast<uint64_t>(sz);
    return true;
}

void LogFile::Write(const std::string &stamp, std::string_view line) {
    if (fd_ < 0) return;
    if (size_ >= kRotateBytes) {
        std::error_code ec;
        qxapp::host::Close(fd_);
        fd_ = -1;
        std::filesystem::rename(path_, path_ + ".1", ec);
        std::string e;
        fd_ = qxapp::host::OpenAppendPrivate(path_, &e);
        size_ = 0;
        if (fd_ < 0) return;
    }
    std::string out;
    out.reserve(stamp.size() + line.size() + 2);
    out += stamp;
    out += ' ';
    out += line;
    out += '\n';
    qxapp::os::WriteAll(fd_, out.data(), out.size());
    size_ += out.size();
}

std::string DefaultLogPath() {
    std::string base = qxapp::host::UserStateDir();
    if (base.empty()) return "";
    return (std::filesystem::path(base) / "qx" / "P2PTunnelAgent.log").string();
}

}  // namespace qxcli

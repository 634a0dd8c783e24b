// Windows half of the programs' operating-system layer (see app_os.h).
//
// DESIGN: stop requests are console control events (Ctrl-C, Ctrl-Break,
// console close, log-off, shut-down). Windows runs the handler on a thread
// of its own; it only records the event and signals an auto-reset event,
// on which WaitStopRequest waits. WakeStopWaiter signals the same event
// with no request recorded. The handler returns TRUE, so the process is
// not ended under the program (a console close still ends it after a few
// seconds: the program has that long to disconnect).
// Descriptors are the C runtime's (msvcrt) over Win32 handles.
#include "app_os.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qxapp::os {

namespace {
HANDLE gStopEvent = nullptr;       // auto-reset; created in BlockStopRequests
std::atomic<int> gStopRequest{0};  // the last request not yet taken, 0 if none

BOOL WINAPI OnConsoleEvent(DWORD type) {
    gStopRequest.store(1000 + static_cast<int>(type));
    if (gStopEvent != nullptr) SetEvent(gStopEvent);
    return TRUE;
}
}  // namespace

void BlockStopRequests() {
    gStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int WaitStopRequest(int timeoutMs) {
    int r = gStopRequest.exchange(0);
    if (r != 0 || gStopEvent == nullptr) return r;
    WaitForSingleObject(gStopEvent, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return gStopRequest.exchange(0);
}

void EnableReloadRequests() {
    // No signal to take here: the files are re-read when they change.
}

void WakeStopWaiter() {
    if (gStopEvent != nullptr) SetEvent(gStopEvent);
}

void ExitNow(int code) {
    std::_Exit(code);
}

bool Pipe(int fds[2]) {
    return _pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) == 0;
}

int DupHigh(int fd) {
    // The C runtime's descriptors are not inherited unless asked for.
    return _dup(fd);
}

bool IsTerminal(int fd) {
    return _isatty(fd) != 0;
}

bool SameTerminal(int a, int b) {
    // Every console window is one terminal to the process.
    return IsTerminal(a) && IsTerminal(b);
}

int TerminalColumns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

long Read(int fd, void *p, size_t n) {
    unsigned len = n > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<unsigned>(n);
    int r = _read(fd, p, len);
    // A pipe whose writers are all gone ends the stream.
    if (r < 0 && errno == EPIPE) return 0;
    return r;
}

void WriteAll(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        unsigned len = n > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<unsigned>(n);
        int w = _write(fd, c, len);
        if (w <= 0) return;
        c += w;
        n -= static_cast<size_t>(w);
    }
}

std::string ErrnoText(int e) {
    char buf[128];
    if (strerror_s(buf, sizeof buf, e) != 0) std::snprintf(buf, sizeof buf, "error %d", e);
    return buf;
}

bool CheckPrivateFile(const std::string &path, std::string *err) {
    // Access is a matter of the file's ACL here, which the user's profile
    // folders already restrict; only check that the file is there.
    struct _stat64 st;
    if (_stat64(path.c_str(), &st) != 0) {
        *err = path + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

bool WriteNewPrivateFile(const std::string &path, const void *data, size_t n, std::string *err,
                         bool *exists) {
    *exists = false;
    // CREATE_NEW: never over an existing file; no sharing while it is written.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        *exists = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
        *err = *exists ? ErrnoText(EEXIST) : "Windows error " + std::to_string(e);
        return false;
    }
    bool ok = true;
    const char *c = static_cast<const char *>(data);
    while (ok && n > 0) {
        DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD w = 0;
        ok = WriteFile(h, c, chunk, &w, nullptr) != 0 && w > 0;
        c += w;
        n -= w;
    }
    ok = ok && FlushFileBuffers(h) != 0;
    DWORD e = GetLastError();
    ok = CloseHandle(h) != 0 && ok;
    if (!ok) {
        DeleteFileA(path.c_str());
        *err = "Windows error " + std::to_string(e);
    }
    return ok;
}

bool MakePrivateFolder(const std::string &path, std::string *err, bool *noParent) {
    *noParent = false;
    if (CreateDirectoryA(path.c_str(), nullptr) == 0) {
        DWORD e = GetLastError();
        *noParent = e == ERROR_PATH_NOT_FOUND;
        *err = *noParent                   ? ErrnoText(ENOENT)
               : e == ERROR_ALREADY_EXISTS ? ErrnoText(EEXIST)
                                           : "Windows error " + std::to_string(e);
        return false;
    }
    return true;
}

bool FileSize(const std::string &path, bool *regular, uint64_t *size, std::string *err) {
    struct _stat64 st;
    if (_stat64(path.c_str(), &st) != 0) {
        *err = ErrnoText(errno);
        return false;
    }
    *regular = (st.st_mode & _S_IFREG) != 0;
    *size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

bool SetEnv(const char *name, const std::string &value) {
    // Both the process environment (which the transport DLL reads) and
    // this runtime's copy of it.
    const std::string entry = std::string(name) + "=" + value;
    return SetEnvironmentVariableA(name, value.c_str()) != 0 && _putenv(entry.c_str()) == 0;
}

std::string AddrText(uint32_t addrNet) {
    char buf[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = addrNet;
    if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return "?";
    return buf;
}

uint32_t NetToHost32(uint32_t v) {
    return ntohl(v);
}

}  // namespace qxapp::os

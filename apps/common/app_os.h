// The programs' own operating-system needs, apart from the library's
// platform layer (which the agent program cannot reach: it links the DLL /
// shared library only): stop requests, the console relay's descriptors,
// file modes, address text. app_os_posix.cpp and app_os_win.cpp implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qxapp::os {

// ---- stop requests (SIGINT/SIGTERM; Ctrl-C, Ctrl-Break, console close) ---
// Call once on the main thread before any other thread starts.
void BlockStopRequests();
// Waits up to timeoutMs (-1: no limit) for a stop request. Returns its
// number (a signal number, or 1000 + the console event on Windows), 0 on
// time-out or when WakeStopWaiter was called.
int WaitStopRequest(int timeoutMs);
// Makes a WaitStopRequest on another thread return 0.
void WakeStopWaiter();
// Reload requests (SIGHUP on POSIX; Windows has no counterpart, so files
// that matter are re-read when they change): after EnableReloadRequests,
// called before BlockStopRequests, WaitStopRequest returns kReloadRequest
// for one. Without it SIGHUP keeps its default action.
constexpr int kReloadRequest = -100;
void EnableReloadRequests();
// Ends the process at once, running nothing.
[[noreturn]] void ExitNow(int code);

// ---- descriptors of the console relay -----------------------------------
bool Pipe(int fds[2]);  // not inherited by child processes
int DupHigh(int fd);    // a copy of fd, not inherited; -1 on failure
bool IsTerminal(int fd);
bool SameTerminal(int a, int b);                 // both show on one terminal
int TerminalColumns(int fd);                     // the terminal's width, 0 when unknown
long Read(int fd, void *p, size_t n);            // as read(); EINTR retried
void WriteAll(int fd, const void *p, size_t n);  // the whole buffer, or until an error

// ---- files and addresses ------------------------------------------------
std::string ErrnoText(int e);  // the C library's text of an errno value, thread-safe
// False with *err set when path cannot be read or others may read it.
bool CheckPrivateFile(const std::string &path, std::string *err);
// Creates path anew with the n bytes of data, for the owner only (mode 600
// on POSIX; on Windows the folder's ACL decides), never over an existing
// file or through a link, flushed to disk; a failed write removes it. False
// with *err (*exists when the file was already there).
bool WriteNewPrivateFile(const std::string &path, const void *data, size_t n, std::string *err,
                         bool *exists);
// Makes the folder path (its last component only: the parent must be
// there), for the owner only (mode 700 on POSIX; on Windows the parent's
// ACL decides). False with *err; *noParent when the parent is missing.
bool MakePrivateFolder(const std::string &path, std::string *err, bool *noParent);
// Size of the regular file at path; false with *err (errno text) when it
// cannot be looked at, or *regular false when it is not a regular file.
bool FileSize(const std::string &path, bool *regular, uint64_t *size, std::string *err);
// Sets an environment variable of this process (seen by libraries loaded
// in it, whatever C runtime they use). False on failure.
bool SetEnv(const char *name, const std::string &value);
std::string AddrText(uint32_t addrNet);
uint32_t NetToHost32(uint32_t v);

}  // namespace qxapp::os

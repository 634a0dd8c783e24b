// What the programs ask of the local host beyond app_os.h: whether a local
// port can be listened on, where the user keeps program state, a private
// log file, the null device, and local time for log lines.
// app_host_posix.cpp and app_host_win.cpp implement it.
#pragma once

#include <cstdint>
#include <string>

namespace qxapp::host {

// InUseOnIpv6: 127.0.0.1 is free but another program listens on [::1]
// (where a client of "localhost" may go first).
enum class PortProbe { Free, InUse, InUseOnIpv6, Denied, Failed };

// Binds 127.0.0.1:port the way the agent library's listener does (the same
// socket options), listens, and releases it at once; then checks that no
// other program holds [::1]:port. *err: the system's text for InUse,
// Denied and Failed.
PortProbe ProbeLocalPort(uint16_t port, std::string *err);

// The user's folder for program state: $XDG_STATE_HOME (when absolute) or
// $HOME/.local/state on POSIX, %LOCALAPPDATA% on Windows; empty when the
// environment names none.
std::string UserStateDir();

// Opens path for appending, creating it for the owner only (mode 600 on
// POSIX), never through a link. A descriptor, or -1 with *err.
int OpenAppendPrivate(const std::string &path, std::string *err);

// A descriptor open for writing on the null device, or -1.
int OpenNullDevice();

// Makes descriptor `to` refer to what `from` refers to (dup2). False on failure.
bool Redirect(int from, int to);

// Closes a descriptor.
void Close(int fd);

// The local time now in ISO 8601 with milliseconds and the UTC offset,
// e.g. "2026-12-25T03:04:05.678+01:00".
std::string LocalTimeStamp();

}  // namespace qxapp::host

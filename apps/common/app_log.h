// The programs' log on standard error: one line per message, each
// "TIME LEVEL ORIGIN: text", e.g.
//   2026-12-25T03:04:05.678+01:00 INFO  P2PTunnelServer: stopped
// TIME is the local time in ISO 8601 with milliseconds and the offset from
// UTC; LEVEL one of DEBUG, INFO, WARN, ERROR (padded to five characters).
// The program's own lines carry its name. Lines other code in the process
// writes to stderr are stamped too: the transport's keep their own mark
// ("PeerLink: ", "peerlink: " for its debug lines), every other one is the
// tunnel library's and is marked "library: ".
#pragma once

#include <cstdarg>
#include <string>

#include "app_os_log.h"

namespace qxapp::log {

enum class Level { Debug, Info, Warn, Error };

// Stamps the program's lines with name from now on and captures the stderr
// stream. Call once from main before other threads start.
void Start(const char *program);
// Delivers the captured lines still pending; for the end of main.
void Stop();

// One line of the program's own, written in one call.
void Write(Level level, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void Line(Level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The line as written (with its newline). For the tests.
std::string Format(const qxapp::os::LocalTime &t, Level level, const std::string &origin,
                   const std::string &text);

// How a line some other code wrote is told apart: its level, and the origin
// to put before it (empty when the line names its origin itself).
void Classify(const std::string &line, Level *level, std::string *origin);

}  // namespace qxapp::log

// The operating-system needs of the programs' log (app_log.h): the local
// time of a line, and the C runtime's standard-error stream, which code
// inside the process (the tunnel library, the transport) writes its lines
// to. app_os_log_posix.cpp and app_os_log_win.cpp implement it.
#pragma once

#include <cstddef>

namespace qxapp::os {

// The wall-clock time now in the local time zone.
struct LocalTime {
    int year = 0, month = 0, day = 0;  // month 1..12
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    int utcOffsetMinutes = 0;  // local time minus UTC
};
LocalTime LocalNow();

// Receives what is written to the C runtime's stderr stream, in pieces as
// they are written (not split at lines). Called on one thread at a time.
using StderrSink = void (*)(const char *data, size_t n);

// Routes the stderr stream to sink from now on; false when it cannot (then
// nothing changed). Call once, before other threads start. Writes to the
// standard-error descriptor that bypass the stream (a sanitizer's report)
// are not routed.
bool CaptureStderr(StderrSink sink);
// Delivers what the stream still holds to the sink; after it, nothing more
// reaches the sink. For the end of main.
void EndStderrCapture();
// Writes n bytes to the real standard error, past any capture.
void WriteRealStderr(const void *p, size_t n);

}  // namespace qxapp::os

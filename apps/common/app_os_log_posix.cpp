// POSIX half of the log's OS needs (app_os_log.h).
//
// DESIGN: the stderr stream is replaced by a stream of our own
// (fopencookie) whose writes go to the sink; C allows assigning stderr, and
// code that writes to it reads the variable at each call. The descriptor 2
// is left alone, so what bypasses the stream (a sanitizer's report as the
// process dies) still reaches the real standard error at once.
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "app_os.h"
#include "app_os_log.h"

namespace qxapp::os {

namespace {

StderrSink gSink = nullptr;  // set before other threads start
FILE *gRealStderr = nullptr;

ssize_t CookieWrite(void *, const char *data, size_t n) {
    if (gSink != nullptr) gSink(data, n);
    return static_cast<ssize_t>(n);
}

}  // namespace

LocalTime LocalNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    LocalTime lt;
    lt.year = t.tm_year + 1900;
    lt.month = t.tm_mon + 1;
    lt.day = t.tm_mday;
    lt.hour = t.tm_hour;
    lt.minute = t.tm_min;
    lt.second = t.tm_sec;
    lt.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    lt.utcOffsetMinutes = static_cast<int>(t.tm_gmtoff / 60);
    return lt;
}

bool CaptureStderr(StderrSink sink) {
    cookie_io_functions_t io{};
    io.write = CookieWrite;
    FILE *f = fopencookie(nullptr, "w", io);
    if (f == nullptr) return false;
    // Line-buffered: a line written in one call reaches the sink whole.
    setvbuf(f, nullptr, _IOLBF, 16 * 1024);
    std::fflush(stderr);
    gSink = sink;
    gRealStderr = stderr;
    stderr = f;
    return true;
}

void EndStderrCapture() {
    if (gRealStderr == nullptr) return;
    std::fflush(stderr);
    // The stream stays ours (a thread may still hold it at exit); what it
    // gets from now on is dropped.
    gSink = nullptr;
}

void WriteRealStderr(const void *p, size_t n) {
    WriteAll(2, p, n);
}

}  // namespace qxapp::os

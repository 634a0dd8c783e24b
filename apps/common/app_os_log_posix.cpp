// POSIX half of the log's OS needs (app_os_log.h).
//
// DESIGN: the stderr stream is replaced by a stream of our own
// (fopencookie) whose writes go to the sink; C allows assigning stderr, and
// code that writes to it reads the variable at each call. The descriptor 2
// is left alone, so what bypasses the stream (a sanitizer's report as the
// process dies) still reaches the real standard error at once.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "app_os.h"
#include "app_os_log.h"

namespace qxapp::os {

namespace {

std::atomic<StderrSink> gSink{nullptr};
FILE *gRealStderr = nullptr;  // set before other threads start

ssize_t CookieWrite(void *, const char *data, size_t n) {
    if (StderrSink sink = gSink.load(std::memory_order_acquire)) {
        sink(data, n);
    } else {
        WriteAll(2, data, n);  // after the end of the capture: as it is
    }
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
    gSink.store(sink, std::memory_order_release);
    gRealStderr = stderr;
    stderr = f;
    return true;
}

void EndStderrCapture() {
    if (gRealStderr == nullptr) return;
    std::fflush(stderr);
    // The stream stays open (a thread may still write to it until the
    // process ends); what it gets from now on goes out unstamped.
    gSink.store(nullptr, std::memory_order_release);
}

void WriteRealStderr(const void *p, size_t n) {
    WriteAll(2, p, n);
}

}  // namespace qxapp::os

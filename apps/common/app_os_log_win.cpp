// Windows half of the log's OS needs (app_os_log.h).
//
// DESIGN: the C runtime's stderr stream writes to descriptor 2, and its
// FILE cannot be replaced; so descriptor 2 becomes a pipe whose reading end
// a thread of ours drains into the sink, and the real standard error is
// kept on a copy of the old descriptor. The pipe ends at EndStderrCapture.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <thread>

#include "app_os.h"
#include "app_os_log.h"

namespace qxapp::os {

namespace {

StderrSink gSink = nullptr;
int gReal = 2;  // the real standard error
int gReadEnd = -1;
std::thread gRelay;

}  // namespace

LocalTime LocalNow() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    LocalTime lt;
    lt.year = st.wYear;
    lt.month = st.wMonth;
    lt.day = st.wDay;
    lt.hour = st.wHour;
    lt.minute = st.wMinute;
    lt.second = st.wSecond;
    lt.millisecond = st.wMilliseconds;
    TIME_ZONE_INFORMATION tz;
    DWORD which = GetTimeZoneInformation(&tz);
    long bias = tz.Bias;  // UTC = local + bias, in minutes
    if (which == TIME_ZONE_ID_DAYLIGHT) bias += tz.DaylightBias;
    if (which == TIME_ZONE_ID_STANDARD) bias += tz.StandardBias;
    lt.utcOffsetMinutes = static_cast<int>(-bias);
    return lt;
}

bool CaptureStderr(StderrSink sink) {
    int fds[2];
    if (!Pipe(fds)) return false;
    int real = _dup(2);
    if (real < 0) {
        _close(fds[0]);
        _close(fds[1]);
        return false;
    }
    std::fflush(stderr);
    if (_dup2(fds[1], 2) != 0) {
        _close(real);
        _close(fds[0]);
        _close(fds[1]);
        return false;
    }
    _close(fds[1]);
    gReal = real;
    gReadEnd = fds[0];
    gSink = sink;
    gRelay = std::thread([] {
        char buf[4096];
        for (;;) {
            long n = Read(gReadEnd, buf, sizeof buf);
            if (n <= 0) break;
            gSink(buf, static_cast<size_t>(n));
        }
    });
    return true;
}

void EndStderrCapture() {
    if (!gRelay.joinable()) return;
    std::fflush(stderr);
    // Descriptor 2 goes back to the real standard error: the pipe's last
    // writer is gone, so the relay reads what is left and ends.
    _dup2(gReal, 2);
    gRelay.join();
    _close(gReadEnd);
    gReadEnd = -1;
    gSink = nullptr;
}

void WriteRealStderr(const void *p, size_t n) {
    WriteAll(gReal, p, n);
}

}  // namespace qxapp::os

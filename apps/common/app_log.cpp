#include "app_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "annotated_mutex.h"

namespace qxapp::log {

namespace {

// A captured line longer than this is written in pieces of this size, so a
// runaway writer cannot make us hold more.
constexpr size_t kMaxLine = 16 * 1024;

qx::Mutex gMu;          // one line at a time on the real standard error
std::string gProgram;   // set in Start, before other threads
std::string gPartial GUARDED_BY(gMu);  // a captured line not ended yet
bool gCapture = false;  // set in Start

const char *Word(Level level) {
    switch (level) {
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO ";
        case Level::Warn:
            return "WARN ";
        case Level::Error:
            return "ERROR";
    }
    return "INFO ";
}

// Writes one line; gMu held.
void Emit(Level level, const std::string &origin, const std::string &text) {
    std::string line = Format(qxapp::os::LocalNow(), level, origin, text);
    qxapp::os::WriteRealStderr(line.data(), line.size());
}

void EmitCaptured(const std::string &text) {
    // The library ends some messages with a newline of their own: the empty
    // line after them carries nothing.
    if (text.empty() || text == "\r") return;
    Level level;
    std::string origin;
    Classify(text, &level, &origin);
    Emit(level, origin, text.back() == '\r' ? text.substr(0, text.size() - 1) : text);
}

void Sink(const char *data, size_t n) {
    qx::MutexLock g(&gMu);
    while (n > 0) {
        const char *nl = static_cast<const char *>(std::memchr(data, '\n', n));
        size_t take = nl != nullptr ? static_cast<size_t>(nl - data) : n;
        size_t room = kMaxLine - gPartial.size();
        if (take > room) take = room;
        gPartial.append(data, take);
        data += take;
        n -= take;
        bool ended = n > 0 && *data == '\n';
        if (ended) {
            ++data;
            --n;
        }
        if (ended || gPartial.size() >= kMaxLine) {
            EmitCaptured(gPartial);
            gPartial.clear();
        }
    }
}

}  // namespace

std::string Format(const qxapp::os::LocalTime &t, Level level, const std::string &origin,
                   const std::string &text) {
    const int off = t.utcOffsetMinutes < 0 ? -t.utcOffsetMinutes : t.utcOffsetMinutes;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d %s ", t.year,
                  t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                  t.utcOffsetMinutes < 0 ? '-' : '+', off / 60, off % 60, Word(level));
    std::string line = stamp;
    if (!origin.empty()) line += origin + ": ";
    line += text;
    line += '\n';
    return line;
}

void Classify(const std::string &line, Level *level, std::string *origin) {
    origin->clear();
    *level = Level::Info;
    if (line.rfind("PeerLink: ", 0) == 0) {
        // The transport's notices: those about a refusal or a failure are
        // what an operator looks for.
        for (const char *w : {"refused", "failed", "cannot", "dropped"}) {
            if (line.find(w) != std::string::npos) *level = Level::Warn;
        }
        return;
    }
    if (line.rfind("peerlink: ", 0) == 0) {
        *level = Level::Debug;
        return;
    }
    *origin = "library";
}

void Start(const char *program) {
    gProgram = program;
    gCapture = qxapp::os::CaptureStderr(Sink);
}

void Stop() {
    if (!gCapture) return;
    qxapp::os::EndStderrCapture();
    qx::MutexLock g(&gMu);
    if (!gPartial.empty()) EmitCaptured(gPartial);
    gPartial.clear();
}

void Write(Level level, const char *fmt, va_list ap) {
    char small[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    std::string text;
    if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        text.resize(static_cast<size_t>(n));
    }
    qx::MutexLock g(&gMu);
    Emit(level, gProgram.empty() ? std::string("log") : gProgram, text);
}

void Line(Level level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Write(level, fmt, ap);
    va_end(ap);
}

}  // namespace qxapp::log

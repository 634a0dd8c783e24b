// Captures what the process writes to a standard stream (fd 1 or 2) while a
// Capture object lives. Text is read back with Text(); the stream is restored
// by Stop() or the destructor. stdio buffers are flushed at both ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace testsupport {

class Capture {
   public:
    explicit Capture(int fd) : fd_(fd) {
        std::fflush(nullptr);
        char path[] = "/tmp/qx_capture_XXXXXX";
        tmp_ = ::mkstemp(path);
        ::unlink(path);
        saved_ = ::dup(fd_);
        ::dup2(tmp_, fd_);
    }
    ~Capture() { Stop(); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // Everything captured so far (capture goes on).
    std::string Text() {
        std::fflush(nullptr);
        std::string out;
        char buf[4096];
        off_t off = 0;
        for (;;) {
            ssize_t n = ::pread(tmp_, buf, sizeof buf, off);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return out;
    }

    // Restores the stream and returns the captured text.
    std::string Stop() {
        if (saved_ < 0) return last_;
        last_ = Text();
        ::dup2(saved_, fd_);
        ::close(saved_);
        ::close(tmp_);
        saved_ = -1;
        return last_;
    }

   private:
    int fd_;
    int tmp_ = -1;
    int saved_ = -1;
    std::string last_;
};

struct StderrCapture : Capture {
    StderrCapture() : Capture(2) {}
};
struct StdoutCapture : Capture {
    StdoutCapture() : Capture(1) {}
};

// Splits text into lines (the final newline does not make an empty line).
inline std::vector<std::string> Lines(const std::string &text);

}  // namespace testsupport

#include <vector>
inline std::vector<std::string> testsupport::Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

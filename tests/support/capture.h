// Captures what the process writes to a standard stream (fd 1 or 2) while a
// Capture object lives. Text is read back with Text(); the stream is restored
// by Stop() or the destructor. stdio buffers are flushed at both ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

class Capture {
   public:
    explicit Capture(int fd) : fd_(fd) {
        std::fflush(nullptr);
        std::error_code ec;
        // A fresh name, created with open() rather than mkstemp(), whose
        // file some C runtimes keep from being opened a second time.
        static std::atomic<unsigned> serial{0};
        path_ = std::filesystem::temp_directory_path(ec).string() + "/qx_capture_" +
                std::to_string(std::random_device{}()) + "_" + std::to_string(serial++);
        tmp_ = ::open(path_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_TRUNC, 0600);
        // A reader with its own file offset: the writers' shared offset
        // must stay at the end while other threads write.
        rd_ = ::open(path_.c_str(), O_RDONLY);
        // Gone at once where open files can be unlinked; else in Stop().
        if (::unlink(path_.c_str()) == 0) path_.clear();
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
        ::lseek(rd_, 0, SEEK_SET);
        for (;;) {
            auto n = ::read(rd_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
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
        ::close(rd_);
        if (!path_.empty()) ::unlink(path_.c_str());
        saved_ = -1;
        return last_;
    }

   private:
    int fd_;
    int tmp_ = -1;
    int rd_ = -1;
    int saved_ = -1;
    std::string path_;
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

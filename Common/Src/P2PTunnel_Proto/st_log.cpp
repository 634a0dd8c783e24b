// The library's two log levels. A line is the formatted message and one
// newline, written to standard error in a single call so that lines from
// several threads do not tear; nothing is added to it.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "QX_P2PTunnelAgent.h"

namespace {

// Both levels are on from load and nothing switches them off.
constexpr bool kDebugOn = true;
constexpr bool kInfoOn = true;

#if defined(__GNUC__)
__attribute__((format(printf, 1, 0)))
#endif
void WriteLine(const char *fmt, va_list ap) {
    if (fmt == nullptr) fmt = "(null)";
    char small[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small - 1, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small - 1) {
        small[n] = '\n';
        std::fwrite(small, 1, static_cast<size_t>(n) + 1, stderr);
        return;
    }
    char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 2));
    if (big == nullptr) return;
    std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
    big[n] = '\n';
    std::fwrite(big, 1, static_cast<size_t>(n) + 1, stderr);
    std::free(big);
}

}  // namespace

extern "C" {

QX_API void st_debug(const char *, const char *fmt, ...) {
    if (!kDebugOn) return;
    va_list ap;
    va_start(ap, fmt);
    WriteLine(fmt, ap);
    va_end(ap);
}

QX_API void st_info(const char *, const char *fmt, ...) {
    if (!kInfoOn) return;
    va_list ap;
    va_start(ap, fmt);
    WriteLine(fmt, ap);
    va_end(ap);
}

}  // extern "C"

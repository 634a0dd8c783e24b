// Rare diagnostic lines on stderr, only when PEERLINK_DEBUG=1 is set in the
// environment at PeerLink_Initialize. Never pass the init text or anything
// derived from it: it may hold secrets.
#pragma once

#include <atomic>

namespace pl {
extern std::atomic<bool> gDebug;
void DebugLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace pl

#define PL_DEBUG(...)                                                                   \
    do {                                                                                \
        if (::pl::gDebug.load(std::memory_order_relaxed)) ::pl::DebugLine(__VA_ARGS__); \
    } while (0)

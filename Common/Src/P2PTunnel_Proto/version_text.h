// The "a.b.c.d" text of a version word, a in its top byte: how the library's
// log lines show the device program's version and the transport's.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qx {

class VersionText {
   public:
    explicit VersionText(uint32_t v) {
        std::snprintf(buf_, sizeof buf_, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFFu,
                      (v >> 8) & 0xFFu, v & 0xFFu);
    }
    const char *c_str() const { return buf_; }

   private:
    char buf_[16];
};

}  // namespace qx

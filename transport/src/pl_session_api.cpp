/*
 * Puts a TCP Session behind the SessionApi interface by handing each call straight to it,
 * arguments and result unchanged. The adapter keeps no state except a shared pointer, so the
 * session lives at least as long as the adapter that TcpSessionApi returns. That pointer must not
 * be null, as no call checks it.
 */
#include "pl_session_api.h"

#include "pl_session.h"

namespace pl {

namespace {

class TcpApi final : public SessionApi {
   public:
    explicit TcpApi(std::shared_ptr<Session> s) : s_(std::move(s)) {}
    int32_t Write(uint8_t ch, const char *buf, int32_t len) override {
        return s_->Write(ch, buf, len);
    }
    int32_t Read(uint8_t ch, char *buf, int32_t *size, int32_t timeoutMs) override {
        return s_->Read(ch, buf, size, timeoutMs);
    }
    int32_t CheckBuffer(uint8_t ch, uint32_t *writeSize, uint32_t *readSize) override {
        return s_->CheckBuffer(ch, writeSize, readSize);
    }
    int32_t Check(st_PeerLink_SessionInfo *info) override { return s_->Check(info); }
    int32_t Wait(uint8_t readMask, uint8_t writeMask, uint32_t writeLimit, int32_t timeoutMs,
                 uint16_t *ready) override {
        return s_->Wait(readMask, writeMask, writeLimit, timeoutMs, ready);
    }
    // The flag is the only difference between the two closes: true flushes queued bytes first,
    // false drops them.
    void Close() override { s_->Close(true); }
    void ForceClose() override { s_->Close(false); }
    bool IsDevice() const override { return s_->IsDevice(); }

   private:
    const std::shared_ptr<Session> s_;
};

}  // namespace

std::shared_ptr<SessionApi> TcpSessionApi(std::shared_ptr<Session> s) {
    return std::make_shared<TcpApi>(std::move(s));
}

}  // namespace pl

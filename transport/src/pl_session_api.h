// The session as the API sees it, whatever path it runs on: TCP with TLS
// frames (Session, pl_session.h) or QUIC streams over UDP / ICE (the
// peer-to-peer path, p2p/). The handle table holds this interface only;
// nothing above it knows which path a session uses.
//
// Contract (both paths): Write never blocks and takes all bytes or none;
// Read waits up to timeoutMs; CheckBuffer reports unsent and unread bytes;
// Check fills the session record and returns 0 or the code that ended the
// session; Close flushes (up to 2 s) and closes, ForceClose drops what is
// queued. Both wait for the session's I/O thread. Wait waits on several
// channels at once (PeerLink_Wait). Error codes are the same PEERLINK_ERR_*
// on both paths.
#pragma once

#include <cstdint>
#include <memory>

#include "PeerLink_API.h"

namespace pl {

class Session;

class SessionApi {
   public:
    virtual ~SessionApi() = default;
    virtual int32_t Write(uint8_t ch, const char *buf, int32_t len) = 0;
    virtual int32_t Read(uint8_t ch, char *buf, int32_t *size, int32_t timeoutMs) = 0;
    virtual int32_t CheckBuffer(uint8_t ch, uint32_t *writeSize, uint32_t *readSize) = 0;
    virtual int32_t Check(st_PeerLink_SessionInfo *info) = 0;
    // PeerLink_Wait: each path sleeps until its I/O thread reports a change.
    virtual int32_t Wait(uint8_t readMask, uint8_t writeMask, uint32_t writeLimit,
                         int32_t timeoutMs, uint16_t *ready) = 0;
    virtual void Close() = 0;
    virtual void ForceClose() = 0;
    virtual bool IsDevice() const = 0;
};

// The TCP path's session behind the interface.
std::shared_ptr<SessionApi> TcpSessionApi(std::shared_ptr<Session> s);

}  // namespace pl

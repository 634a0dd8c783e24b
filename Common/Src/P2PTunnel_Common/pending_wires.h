// Sockets announced with CMD_WIRE_OPEN and not answered yet, per tunnel
// session. The listener records a socket before it sends the announcement;
// the command reader takes it out when the matching CMD_WIRE_OPEN_RESP
// arrives (a reply for anything not recorded here is refused); the
// supervisor closes whatever is left when the session ends, so no local
// client hangs on a connection nothing will serve.
#pragma once

#include <cstdint>

#include "QX_P2PTunnelAgent.h"

namespace qx {

// Records skt as announced on channel. False when too many are pending.
bool PendingAdd(const TunnelSession *ts, int32_t skt, int32_t channel);
// Takes skt out if it was announced on channel; false when it was not.
bool PendingTake(const TunnelSession *ts, int32_t skt, int32_t channel);
// Forgets skt without closing it (the announcement failed; the caller closes).
void PendingDrop(const TunnelSession *ts, int32_t skt);
// Closes every pending socket of the session and forgets them; the count.
int PendingCloseAll(const TunnelSession *ts);
// Number of pending sockets (for tests).
int PendingCount(const TunnelSession *ts);

}  // namespace qx

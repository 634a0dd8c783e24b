// Runtime state of the connection slots that the exported P2PConn records do
// not hold, and the rules for the words of those records that several
// threads share.
//
// Shared words of a slot (each has exactly one rule):
//   bUsed          - written under thread_mutex_P2PConn, with atomic stores;
//                    read under the lock by the lookups, atomically elsewhere.
//   RunFlag        - the run-flag rules of P2PTunnel_Common/run_flag.h.
//   Session, ServerVersion, AgentState - written by the supervisor only,
//                    with atomic stores; read atomically by everyone else.
//   every other field - written by the connect request before the
//                    supervisor starts (the thread start publishes them);
//                    read-only while the connection runs. Password and
//                    AESKey are wiped once its threads have ended.
//   SlotRuntime    - guarded by thread_mutex_P2PConn.
#pragma once

#include <cstdint>

#include "P2PTunnel_Common/run_flag.h"
#include "QX_P2PTunnelAgent.h"

namespace qx {

// Index of conn in gAllP2PConn, or -1 for a record elsewhere.
int SlotIndexOf(const P2PConn *conn);

// The supervisor calls this as its last act: the slot's threads have all
// ended, so the slot may be claimed again.
void MarkSlotThreadsEnded(const P2PConn *conn);

// Waits until the threads of slot `index` have ended; false on time-out.
bool WaitSlotThreadsEnded(int index, int timeoutMs);

// Wipes the secrets of a slot whose connection is over.
void WipeSecrets(P2PConn *conn);

}  // namespace qx

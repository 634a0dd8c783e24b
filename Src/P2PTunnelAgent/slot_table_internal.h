// Slot table operations for callers that already hold thread_mutex_P2PConn.
#pragma once

#include "qx_platform.h"

namespace qx {

int ExistIndexLocked(const char *DID);            // getP2PConnExistIndex without the lock
int FreeIndexLocked() REQUIRES(qxp::kTableLock);  // free and no threads left from its last use
// Clears the slot, stores DID and claims it (bUsed = 1, threads alive).
void ClaimLocked(int index, const char *DID) REQUIRES(qxp::kTableLock);
void SetThreadsAliveLocked(int index, bool alive) REQUIRES(qxp::kTableLock);
bool ThreadsAliveLocked(int index) REQUIRES(qxp::kTableLock);

}  // namespace qx

// Slot table operations for callers that already hold thread_mutex_P2PConn.
#pragma once

namespace qx {

int ExistIndexLocked(const char *DID);  // getP2PConnExistIndex without the lock
int FreeIndexLocked();                  // free and no threads left from its last use
// Clears the slot, stores DID and claims it (bUsed = 1, threads alive).
void ClaimLocked(int index, const char *DID);
void SetThreadsAliveLocked(int index, bool alive);
bool ThreadsAliveLocked(int index);

}  // namespace qx

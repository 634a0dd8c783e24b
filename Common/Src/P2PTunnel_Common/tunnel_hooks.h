// Policy hooks of the shared tunnel code. The agent library installs none
// and keeps its documented behaviour; the device-side server installs its
// own to decide which application servers a peer may reach.
#pragma once

#include "QX_P2PTunnelAgent.h"

namespace qx {

// Asked before a CMD_WIRE_OPEN is answered by connecting to addr (family,
// port and address as received, network byte order). Return false to refuse:
// the reader then answers status -2 without trying to connect.
using WireOpenPolicy = bool (*)(const TunnelSession *ts, const st_SockAddr_In &addr, void *user);

// Installs the policy (nullptr: every address is allowed). Thread-safe; set
// it before the sessions start.
void SetWireOpenPolicy(WireOpenPolicy policy, void *user);

// Runs the installed policy; true when none is installed.
bool WireOpenAllowed(const TunnelSession *ts, const st_SockAddr_In &addr);

// Drops the command reader's queued deliveries for ts (the bytes a slow
// local client has not taken yet). The reader thread does it as it exits; a
// caller that drives Process_CMD itself does it before ts goes away or is
// reused. No reader may be running on ts.
void ReaderBacklogForget(const TunnelSession *ts);

}  // namespace qx

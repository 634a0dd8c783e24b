// Policy hooks of the shared tunnel code. The device-side server installs
// its own to decide which application servers a peer may reach. The agent
// library installs none: then a peer's CMD_WIRE_OPEN is connected only to a
// target the host lists in QX_P2PTUNNEL_ALLOW_DEVICE_OPEN (target_allow.h),
// and with the variable unset every one is refused.
#pragma once

#include "QX_P2PTunnelAgent.h"

namespace qx {

// Asked before a CMD_WIRE_OPEN is answered by connecting to addr (family,
// port and address as received, network byte order). Return false to refuse:
// the reader then answers status -2 without trying to connect.
using WireOpenPolicy = bool (*)(const TunnelSession *ts, const st_SockAddr_In &addr, void *user);

// Installs the policy (nullptr: the host's opt-in list decides). Thread-safe;
// set it before the sessions start.
void SetWireOpenPolicy(WireOpenPolicy policy, void *user);

// Told when a CMD_WIRE_OPEN the policy allowed could not be served: err is
// the platform's error number of the failed socket or connect (qxp::
// LastError), 0 when the session's wire table was full. Called on the
// command reader's thread, before the failure is answered. The device-side
// server logs it with the session's peer; the agent library installs none.
using WireOpenFailed = void (*)(const TunnelSession *ts, const st_SockAddr_In &addr, int err,
                                void *user);
void SetWireOpenFailedHook(WireOpenFailed hook, void *user);

// Runs the installed policy, or without one matches addr against the host's
// opt-in list (qx::DeviceOpenTargets).
bool WireOpenAllowed(const TunnelSession *ts, const st_SockAddr_In &addr);

// Drops the command reader's queued deliveries for ts (the bytes a slow
// local client has not taken yet). The reader thread does it as it exits; a
// caller that drives Process_CMD itself does it before ts goes away or is
// reused. No reader may be running on ts.
void ReaderBacklogForget(const TunnelSession *ts);

}  // namespace qx

// The device side of the tunnel: accepts sessions from the transport, runs
// the handshake and serves each authenticated session with the library's
// own command reader and data pump.
#pragma once

#include <atomic>

#include "server_config.h"

namespace qxsrv {

// One line of the server's log (app_log.h: time, level, "P2PTunnelServer: ")
// on standard error, in one write: Log at level INFO, Warn for what an
// operator should look at (refusals, failures), Error for what stops the
// server.
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The device side of the handshake on an accepted session, on its own (for
// the fuzz target): the port-map count 0..8, or -1 when the session must be
// closed (logged). Failed authentications are not remembered across calls.
int ServeHandshake(const Config &cfg, int32_t session);

// Serves until *stop becomes true. The transport must be initialised. Returns
// the process exit code (0 after a stop, 1 when the listen address cannot be
// used).
int RunServer(const Config &cfg, const std::atomic<bool> *stop);

}  // namespace qxsrv

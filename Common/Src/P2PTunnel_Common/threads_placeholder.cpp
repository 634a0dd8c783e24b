// Temporary: replaced by the command reader and the data pump.
#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"
#include "P2PTunnelAgent/conn_runtime.h"
extern "C" {
// Sleeps in 1 ms steps until the session's run flag is no longer RUN_FLAG_RUN, then returns 0; a
// null arg returns at once.
QX_API int32_t thread_P2P_CMD_Read(void *arg) {
    auto *ts = static_cast<TunnelSession *>(arg);
    while (ts && qx::LoadRunFlag(ts) == RUN_FLAG_RUN) mSleep(1);
    return 0;
}
// Waits on the same run flag, so clearing it ends both threads.
QX_API int32_t thread_TCP_DATA_Read(void *arg) {
    auto *ts = static_cast<TunnelSession *>(arg);
    while (ts && qx::LoadRunFlag(ts) == RUN_FLAG_RUN) mSleep(1);
    return 0;
}
QX_API int32_t Process_CMD(TunnelSession *) { return 0; }
QX_API int32_t TCP_Read_Till_TimeOut(int32_t, uint32_t, char *, int32_t) { return -1; }
}

/*
 * A host written in plain C11 against the public header only: it calls each
 * agent function, reads the exported slot table and checks the record
 * layout that a host compiled from the published fields relies on.
 *
 * The transport is the build's libPeerLink_API.so, loaded as the agent
 * library's dependency; this program defines the few PeerLink_* functions
 * it needs to script, and its definitions take their place at load time
 * exactly as a drop-in transport would. PeerLink_Connect opens session 7 and
 * the server's version word never comes: the supervisor waits in
 * PeerLink_Read until main lets it fail with -12, which ends the connection.
 *
 * Exit status: the number of failed checks (0 = pass).
 */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "QX_P2PTunnelAgent.h"

_Static_assert(sizeof(st_PortMap) == 4, "st_PortMap");
_Static_assert(offsetof(st_PortMap, RemotePort) == 2, "st_PortMap.RemotePort");
_Static_assert(sizeof(WireInfo) == 32, "WireInfo");
_Static_assert(offsetof(WireInfo, Addr) == 12, "WireInfo.Addr");
_Static_assert(offsetof(WireInfo, bUsed) == 28, "WireInfo.bUsed");
_Static_assert(sizeof(TunnelSession) == 664, "TunnelSession");
_Static_assert(offsetof(TunnelSession, ChannelNum) == 4, "TunnelSession.ChannelNum");
_Static_assert(offsetof(TunnelSession, RunFlag) == 5, "TunnelSession.RunFlag");
_Static_assert(offsetof(TunnelSession, AESKey) == 6, "TunnelSession.AESKey");
_Static_assert(offsetof(TunnelSession, WireMap) == 24, "TunnelSession.WireMap");
_Static_assert(sizeof(P2PConn) == 1004, "P2PConn");
_Static_assert(offsetof(P2PConn, ServerVersion) == 4, "P2PConn.ServerVersion");
_Static_assert(offsetof(P2PConn, PortMapNum) == 8, "P2PConn.PortMapNum");
_Static_assert(offsetof(P2PConn, AgentState) == 12, "P2PConn.AgentState");
_Static_assert(offsetof(P2PConn, DID) == 16, "P2PConn.DID");
_Static_assert(offsetof(P2PConn, InitString) == 49, "P2PConn.InitString");
_Static_assert(offsetof(P2PConn, UserName) == 178, "P2PConn.UserName");
_Static_assert(offsetof(P2PConn, Password) == 243, "P2PConn.Password");
_Static_assert(offsetof(P2PConn, PortMap) == 308, "P2PConn.PortMap");
_Static_assert(offsetof(P2PConn, Tunnel) == 340, "P2PConn.Tunnel");
_Static_assert(sizeof(st_PeerLink_SessionInfo) == 84, "st_PeerLink_SessionInfo");
_Static_assert(offsetof(st_PeerLink_SessionInfo, RemoteAddr) == 4, "SessionInfo.RemoteAddr");
_Static_assert(offsetof(st_PeerLink_SessionInfo, MyLocalAddr) == 20, "SessionInfo.MyLocalAddr");
_Static_assert(offsetof(st_PeerLink_SessionInfo, MyWanAddr) == 36, "SessionInfo.MyWanAddr");
_Static_assert(offsetof(st_PeerLink_SessionInfo, ConnectTime) == 52, "SessionInfo.ConnectTime");
_Static_assert(offsetof(st_PeerLink_SessionInfo, DID) == 56, "SessionInfo.DID");
_Static_assert(offsetof(st_PeerLink_SessionInfo, bCorD) == 80, "SessionInfo.bCorD");
_Static_assert(offsetof(st_PeerLink_SessionInfo, bMode) == 81, "SessionInfo.bMode");

#define SESSION 7
#define WAIT_SECONDS 10

static int failures = 0;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "c_abi_test:%d: FAILED: %s\n", __LINE__, #cond); \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

/* ---- the scripted transport functions ----------------------------------- */

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int readers = 0;      /* PeerLink_Read calls waiting */
static int releaseReads = 0; /* set by main: waiting reads fail */
static int initCalls = 0, connectCalls = 0, closeCalls = 0, checkBufferChannel = -1;
static char connectDid[64];
static uint16_t detectPort = 0;

static struct timespec Deadline(void) {
    struct timespec t;
    timespec_get(&t, TIME_UTC); /* the clock pthread_cond_timedwait uses */
    t.tv_sec += WAIT_SECONDS;
    return t;
}

uint32_t PeerLink_GetAPIVersion(void) {
    return 0x02030405u;
}

int32_t PeerLink_Initialize(const char *initString) {
    (void)initString;
    pthread_mutex_lock(&mu);
    ++initCalls;
    pthread_mutex_unlock(&mu);
    return 0;
}

int32_t PeerLink_NetworkDetect(st_PeerLink_NetInfo *netInfo, uint16_t port) {
    memset(netInfo, 0, sizeof *netInfo);
    netInfo->AddrCount = 1;
    pthread_mutex_lock(&mu);
    detectPort = port;
    pthread_mutex_unlock(&mu);
    return port == 9 ? PEERLINK_ERR_INVALID_ARG : 0;
}

int32_t PeerLink_Connect(const char *did, int8_t flag, uint16_t port) {
    (void)flag;
    (void)port;
    pthread_mutex_lock(&mu);
    ++connectCalls;
    snprintf(connectDid, sizeof connectDid, "%s", did);
    pthread_mutex_unlock(&mu);
    return SESSION;
}

int32_t PeerLink_Read(int32_t session, uint8_t channel, char *buffer, int32_t *size,
                      int32_t timeoutMs) {
    (void)session;
    (void)channel;
    (void)buffer;
    (void)timeoutMs;
    struct timespec until = Deadline();
    pthread_mutex_lock(&mu);
    ++readers;
    pthread_cond_broadcast(&cv);
    while (!releaseReads) {
        if (pthread_cond_timedwait(&cv, &mu, &until) == ETIMEDOUT) break;
    }
    --readers;
    pthread_mutex_unlock(&mu);
    *size = 0;
    return PEERLINK_ERR_FINAL;
}

int32_t PeerLink_Check(int32_t session, st_PeerLink_SessionInfo *info) {
    memset(info, 0, sizeof *info);
    info->Skt = session;
    return session == SESSION ? 0 : PEERLINK_ERR_INVALID_SESSION;
}

int32_t PeerLink_Check_Buffer(int32_t session, uint8_t channel, uint32_t *writeSize,
                              uint32_t *readSize) {
    (void)session;
    pthread_mutex_lock(&mu);
    checkBufferChannel = channel;
    pthread_mutex_unlock(&mu);
    *writeSize = 11;
    *readSize = 22;
    return 0;
}

int32_t PeerLink_Connect_Break(void) {
    return 0;
}

int32_t PeerLink_Close(int32_t session) {
    pthread_mutex_lock(&mu);
    if (session == SESSION) ++closeCalls;
    pthread_mutex_unlock(&mu);
    return 0;
}

/* ---- helpers ------------------------------------------------------------------ */

static int WaitForReader(void) {
    struct timespec until = Deadline();
    pthread_mutex_lock(&mu);
    while (readers == 0) {
        if (pthread_cond_timedwait(&cv, &mu, &until) == ETIMEDOUT) break;
    }
    int ok = readers > 0;
    pthread_mutex_unlock(&mu);
    return ok;
}

static int Locked(const int *v) {
    pthread_mutex_lock(&mu);
    int x = *v;
    pthread_mutex_unlock(&mu);
    return x;
}

/* The C interface offers nothing to block on until a connection's threads
 * have ended; the only sign is that its slot becomes claimable again, so
 * this polls for that, bounded. */
static int WaitSlotClaimable(int index) {
    for (int i = 0; i < WAIT_SECONDS * 1000; ++i) {
        if (getP2PConnFreeIndex() == index) return 1;
        mSleep(1);
    }
    return 0;
}

int main(void) {
    uint32_t version = 0;
    CHECK(QX_P2PTunnelAgent_Version(&version) == 1);
    CHECK(version == 0x01010000u);

    st_PeerLink_NetInfo net;
    CHECK(QX_P2PTunnelAgent_NetworkDetect("unused", &net, 1234) == 1);
    CHECK(net.AddrCount == 1);
    CHECK(detectPort == 1234);
    CHECK(QX_P2PTunnelAgent_NetworkDetect(NULL, &net, 9) == 0);
    CHECK(Locked(&initCalls) == 0);

    const st_PortMap map[1] = {{18080, 80}};
    CHECK(QX_P2PTunnelAgent_Connect("admin", "secret", "C-ABI-DID", "init", "0123456789abcdef", 1,
                                    map) == 1);
    CHECK(gP2PInitialize == 1);
    CHECK(Locked(&initCalls) == 1);

    pthread_mutex_lock(&thread_mutex_P2PConn);
    CHECK(gAllP2PConn[0].bUsed == 1);
    CHECK(strcmp(gAllP2PConn[0].DID, "C-ABI-DID") == 0);
    CHECK(gAllP2PConn[0].PortMapNum == 1);
    CHECK(gAllP2PConn[0].PortMap[0].LocalPort == 18080 &&
          gAllP2PConn[0].PortMap[0].RemotePort == 80);
    CHECK(gAllP2PConn[1].bUsed == 0);
    pthread_mutex_unlock(&thread_mutex_P2PConn);

    CHECK(WaitForReader()); /* the supervisor has session 7 and waits for the version */
    CHECK(strcmp(connectDid, "C-ABI-DID") == 0);

    int32_t state = 0;
    CHECK(QX_P2PTunnelAgent_State("C-ABI-DID", &state) == 1);
    CHECK(state == SESSION);
    st_PeerLink_SessionInfo info;
    CHECK(QX_P2PTunnelAgent_Check("C-ABI-DID", &info) == 1);
    CHECK(info.Skt == SESSION);
    uint32_t w = 0, r = 0;
    CHECK(QX_P2PTunnelAgent_Check_Buffer("C-ABI-DID", &w, &r) == 1);
    CHECK(w == 11 && r == 22);
    CHECK(Locked(&checkBufferChannel) == 2);
    version = 5;
    CHECK(QX_P2PTunnelAgent_GetP2PTunnelServer_Vession("C-ABI-DID", &version) == 0);
    CHECK(version == 0);
    CHECK(QX_P2PTunnelAgent_State("c-abi-did", &state) == 0);

    CHECK(QX_P2PTunnelAgent_Disconnect("C-ABI-DID") == 1);
    CHECK(QX_P2PTunnelAgent_State("C-ABI-DID", &state) == 0);
    CHECK(QX_P2PTunnelAgent_Disconnect("C-ABI-DID") == 0);
    CHECK(gAllP2PConn[0].bUsed == 0);
    CHECK(getP2PConnFreeIndex() == 1); /* slot 0's supervisor still runs */

    pthread_mutex_lock(&mu);
    releaseReads = 1;
    pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&mu);
    CHECK(WaitSlotClaimable(0));
    CHECK(Locked(&closeCalls) == 1);
    CHECK(Locked(&connectCalls) == 1);

    printAllP2PConn();
    if (failures == 0) printf("c_abi_test: all checks passed\n");
    return failures;
}

/*
 * QX_P2PTunnelAgent.h - public interface of the P2P tunnel agent library.
 *
 * A host opens a tunnel to a device with QX_P2PTunnelAgent_Connect and ends
 * it with QX_P2PTunnelAgent_Disconnect; the connection runs on the library's
 * own threads. The agent functions return 1 for success and 0 for failure.
 *
 * The connection slots are exported as gAllP2PConn so that a host can look at
 * them; their layout is fixed (plain C records, natural alignment). Hosts must
 * treat them as read-only.
 *
 * The library's other global functions are exported too (tunnel threads,
 * wire table, message senders, transport adapter, AES helpers, log).
 *
 * Connections the device asks for: the tunnel code lets either end ask the
 * other to connect to an address (CMD_WIRE_OPEN). The library refuses such a
 * request from the device unless the host has opted in: it creates no
 * socket, answers status -2 with the request's fields echoed, logs the
 * target and the channel, and the session carries on. The opt-in is the
 * environment variable QX_P2PTUNNEL_ALLOW_DEVICE_OPEN, read once when the
 * library initialises (the first QX_P2PTunnelAgent_Connect whose arguments
 * pass its checks): targets separated by commas and/or white space, each
 * "HOST:PORT" (a dotted IPv4 address or a name, resolved then) or a bare
 * "PORT" for that port on any loopback address (127.0.0.0/8). Only targets
 * on loopback are taken; a HOST:PORT target matches only that address and
 * port (never 0.0.0.0 or another 127.x address). An entry that is malformed,
 * does not resolve or lies off loopback is logged and ignored; the others
 * apply. Unset or empty, every request is refused.
 */
#ifndef QX_P2PTUNNELAGENT_H
#define QX_P2PTUNNELAGENT_H

#include <stdint.h>

#include "PeerLink_API.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(QX_P2PTUNNELAGENT_BUILD)
#define QX_API __declspec(dllexport)
#elif defined(QX_P2PTUNNELAGENT_STATIC) /* the code linked in, not the DLL */
#define QX_API
#else
#define QX_API __declspec(dllimport)
#endif
typedef struct QX_Mutex {
    void *Ptr;
} QX_Mutex; /* an SRWLOCK */
#define QX_MUTEX_INITIALIZER \
    { 0 }
#else
#define QX_API __attribute__((visibility("default")))
typedef pthread_mutex_t QX_Mutex;
#define QX_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#endif

/* ---- Limits and values --------------------------------------------------- */

#define MAX_P2P_CONN 4 /* connection slots */
#define MAX_PORT_MAP 8 /* port mappings per connection; mapping i uses channel i */
#define MAX_WIRE 20    /* wire table entries per connection */

#define RUN_FLAG_STOP 0     /* every thread of the connection ends */
#define RUN_FLAG_RUN 1      /* the tunnel threads run */
#define RUN_FLAG_BROKEN 255 /* link or tunnel thread failed; the supervisor reconnects */

#define AGENT_STATE_IDLE 0       /* slot cleared, no connect attempt yet */
#define AGENT_STATE_CONNECTING 1 /* a connect attempt is under way */
#define AGENT_STATE_CONNECTED 2  /* the server accepted the credentials */
#define AGENT_STATE_FAILED 4     /* connect failed, credentials refused, or link broke */

#define P2P_ERR_TIME_OUT (-3) /* a read's time-out ran out */
#define P2P_ERR_FINAL (-12)   /* final: the remote end closed or refused the session */

/* Tunnel message command codes (bits 24-31 of the command word). */
#define CMD_AUTH 0x01
#define CMD_AUTH_RESP 0x02
#define CMD_WIRE_OPEN 0x11
#define CMD_WIRE_OPEN_RESP 0x12
#define CMD_WIRE_CLOSE 0x21
#define CMD_WIRE_DATA 0x41

#define QX_P2PTUNNELAGENT_VERSION 0x01010000u /* 1.1.0.0 */

/* ---- Records --------------------------------------------------------------- */

/* An IPv4 socket address in the sockaddr_in layout (16 bytes). */
typedef struct st_SockAddr_In {
    uint16_t sin_family; /* address family, little-endian (2 = IPv4; 0 as the agent sends it) */
    uint16_t sin_port;   /* TCP port, network byte order */
    uint32_t sin_addr;   /* IPv4 address, network byte order */
    uint8_t sin_zero[8]; /* zero */
} st_SockAddr_In;

/* One port mapping. */
typedef struct st_PortMap {
    uint16_t LocalPort;  /* port the listener accepts on, host byte order */
    uint16_t RemotePort; /* application server port on the device, host byte order */
} st_PortMap;

/* One entry of a connection's wire table: one forwarded TCP connection. */
typedef struct WireInfo {
    int32_t Channel;     /* P2P channel of the wire, 0..7 */
    int32_t MySkt;       /* this end's TCP socket; owned by the table */
    int32_t RemoteSkt;   /* the other end's socket number; never used as a socket here */
    st_SockAddr_In Addr; /* application server address; only its port is read */
    uint8_t bUsed;       /* 1 while the entry holds a wire */
} WireInfo;

/* The part of a slot that the command reader and the data pump are given. */
typedef struct TunnelSession {
    int32_t Session;            /* P2P session handle; > 0 open, 0 none, < 0 last failure */
    uint8_t ChannelNum;         /* channels in use, equal to PortMapNum */
    uint8_t RunFlag;            /* RUN_FLAG_STOP, RUN_FLAG_RUN or RUN_FLAG_BROKEN */
    char AESKey[17];            /* AES key text, zero-filled; first 16 bytes are the key */
    WireInfo WireMap[MAX_WIRE]; /* the connection's wire table */
} TunnelSession;

/* One connection slot. */
typedef struct P2PConn {
    uint8_t bUsed;                    /* 1 while the slot holds a connection */
    uint32_t ServerVersion;           /* version word of the server, last handshake */
    uint8_t PortMapNum;               /* number of port mappings, 0..8 */
    int32_t AgentState;               /* AGENT_STATE_* value; written by the supervisor */
    char DID[33];                     /* device id, key of every lookup */
    char InitString[129];             /* transport init text of the connect request */
    char UserName[65];                /* user name */
    char Password[65];                /* password; wiped when the connection ends */
    st_PortMap PortMap[MAX_PORT_MAP]; /* port mappings; unused entries zero */
    TunnelSession Tunnel;             /* state shared with the tunnel threads */
} P2PConn;

/* ---- Globals ------------------------------------------------------------- */

QX_API extern P2PConn gAllP2PConn[MAX_P2P_CONN]; /* the slot table */
QX_API extern uint8_t gP2PInitialize;            /* 1 once the transport is initialised */
QX_API extern QX_Mutex thread_mutex_P2PConn;     /* the slot table's lock */

/* ---- Agent functions ----------------------------------------------------- */

QX_API int32_t QX_P2PTunnelAgent_Version(uint32_t *out);
QX_API int32_t QX_P2PTunnelAgent_Connect(const char *UserName, const char *Password,
                                         const char *DID, const char *InitString,
                                         const char *AESKey, uint16_t PortMapNum,
                                         const st_PortMap *PortMap);
QX_API int32_t QX_P2PTunnelAgent_Disconnect(const char *sDID);
QX_API int32_t QX_P2PTunnelAgent_State(const char *DID, int32_t *out);
QX_API int32_t QX_P2PTunnelAgent_Check(const char *DID, st_PeerLink_SessionInfo *info);
QX_API int32_t QX_P2PTunnelAgent_Check_Buffer(const char *DID, uint32_t *writeSize,
                                              uint32_t *readSize);
QX_API int32_t QX_P2PTunnelAgent_NetworkDetect(const char *ignored, st_PeerLink_NetInfo *netInfo,
                                               uint16_t port);
QX_API int32_t QX_P2PTunnelAgent_GetP2PTunnelServer_Vession(const char *DID, uint32_t *out);

/* ---- Slot table ---------------------------------------------------------- */

QX_API void initGlobalData(void);
QX_API void clearP2PConnData(P2PConn *conn);
QX_API int32_t getP2PConnFreeIndex(void);
QX_API int32_t getP2PConnExistIndex(const char *DID);
QX_API P2PConn *getP2PConnFromDID(const char *DID);
QX_API void printAllP2PConn(void);
QX_API void startP2PConnect(P2PConn *conn, const char *UserName, const char *Password,
                            const char *DID, const char *InitString, const char *AESKey,
                            uint16_t PortMapNum, const st_PortMap *PortMap);

/* ---- Threads (each takes one pointer and returns 0) ---------------------- */

QX_API int32_t thread_P2P_Connect(void *conn);      /* P2PConn * */
QX_API int32_t thread_LocalPort_Listen(void *conn); /* P2PConn * */
QX_API int32_t thread_P2P_CMD_Read(void *session);  /* TunnelSession * */
QX_API int32_t thread_TCP_DATA_Read(void *session); /* TunnelSession * */

/* ---- Local port listener helpers ----------------------------------------- */

QX_API int32_t Setup_TCP_ListenPort(int32_t port);
QX_API int32_t Overtime_TCP_Accept(int32_t sock, uint32_t timeoutMs);
QX_API int32_t ResolveHostName(const char *name, st_SockAddr_In *address);

/* ---- Wire table ---------------------------------------------------------- */

QX_API int32_t WireInfo_Insert(WireInfo *table, int32_t channel, int32_t mySkt, int32_t remoteSkt,
                               const st_SockAddr_In *addr);
QX_API int32_t WireInfo_Remove(WireInfo *table, int32_t mySkt, int32_t remoteSkt);
QX_API uint16_t WireInfo_GetAppServerPort(WireInfo *table, int32_t mySkt, int32_t remoteSkt);
QX_API void WireInfo_Clean(WireInfo *table);
QX_API void DumpWireInfo(WireInfo *table);

/* ---- Command reader and data pump ---------------------------------------- */

QX_API int32_t Process_CMD(TunnelSession *session);
QX_API int32_t TCP_Read_Till_TimeOut(int32_t skt, uint32_t timeoutMs, char *buf, int32_t size);

/* ---- Message senders (0 sent, -1 channel > 7, -2 write failed) ----------- */

QX_API int32_t Tunnel_Proto_SendWireOpen(int32_t session, int32_t channel, const char *key,
                                         int32_t mySkt, const st_SockAddr_In *address);
QX_API int32_t Tunnel_Proto_SendWireOpenResp(int32_t session, int32_t channel, const char *key,
                                             int32_t status, int32_t requesterSkt,
                                             const st_SockAddr_In *address);
QX_API int32_t Tunnel_Proto_SendWireClose(int32_t session, int32_t channel, const char *key,
                                          int32_t mySkt);

/* ---- Transport adapter --------------------------------------------------- */
/* Channels pass on as their low 8 bits, flags as their low 8 bits signed,
 * 16-bit values as their low 16 bits. */

QX_API uint32_t P2P_GetAPIVersion(void);
QX_API int32_t P2P_Initialize(const char *initString);
QX_API int32_t P2P_DeInitialize(void);
QX_API int32_t P2P_NetworkDetect(st_PeerLink_NetInfo *netInfo, int32_t port);
QX_API int32_t P2P_NetworkDetectByServer(st_PeerLink_NetInfo *netInfo, int32_t port,
                                         const char *serverString);
QX_API int32_t P2P_QueryDID(const char *name, char *did, int32_t didSize);
QX_API int32_t P2P_Share_Bandwidth(int32_t on);
QX_API int32_t P2P_Listen(const char *did, uint32_t timeoutSec, int32_t port, int32_t flag,
                          const char *licence);
QX_API int32_t P2P_Listen_Break(void);
QX_API int32_t P2P_LoginStatus_Check(int8_t *status);
QX_API int32_t P2P_Connect(const char *did, int32_t flag, int32_t port);
QX_API int32_t P2P_ConnectByServer(const char *did, int32_t flag, int32_t port,
                                   const char *serverString);
QX_API int32_t P2P_Connect_Break(void);
QX_API int32_t P2P_Check(int32_t session, st_PeerLink_SessionInfo *info);
QX_API int32_t P2P_Close(int32_t session);
QX_API int32_t P2P_ForceClose(int32_t session);
QX_API int32_t P2P_Write(int32_t session, int32_t channel, const char *buffer, int32_t length);
QX_API int32_t P2P_Read(int32_t session, int32_t channel, char *buffer, int32_t *size,
                        int32_t timeoutMs);
QX_API int32_t P2P_Check_Buffer(int32_t session, int32_t channel, uint32_t *writeSize,
                                uint32_t *readSize);

QX_API int32_t My_Read(int32_t session, int32_t channel, char *buffer, int32_t length,
                       int32_t timeoutMs);
QX_API int32_t My_Read_N(int32_t session, int32_t channel, char *buffer, int32_t length,
                         int32_t timeoutMs);
QX_API int32_t DumpSessionInfo(int32_t session);
QX_API void mSleep(uint32_t ms);

/* ---- AES-128 ECB over whole 16-byte blocks ------------------------------- */
/* Only length / 16 blocks are processed; the key is 16 bytes. A null key
 * leaves the data untouched. */

QX_API void AESEncodeDataIn(void *data, uint32_t length, const void *key);
QX_API void AESEncodeDataInOut(const void *input, void *output, uint32_t length, const void *key);
QX_API void AESDecodeDataIn(void *data, uint32_t length, const void *key);
QX_API void AESDecodeDataInOut(const void *input, void *output, uint32_t length, const void *key);
#if !defined(QX_P2PTUNNELAGENT_NO_AES_ECB)
/* One block with a key schedule (an OpenSSL AES_KEY). These share their names
 * with libcrypto's four-argument AES_ecb_encrypt; a translation unit that
 * includes <openssl/aes.h> defines QX_P2PTUNNELAGENT_NO_AES_ECB first. */
QX_API void AES_ecb_encrypt(const unsigned char *input, unsigned char *output,
                            const void *schedule);
QX_API void AES_ecb_decrypt(const unsigned char *input, unsigned char *output,
                            const void *schedule);
#endif
QX_API void AES_ecb_test(void);

/* ---- Log (message and one newline to standard error) --------------------- */

QX_API void st_debug(const char *module, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
QX_API void st_info(const char *module, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* QX_P2PTUNNELAGENT_H */

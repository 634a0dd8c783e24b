// The exported agent functions and the connection start.
//
// DESIGN: a connect request checks its arguments, initialises the transport
// once per process (serialised by gInitMu; a failed initialisation leaves
// gP2PInitialize at 0 so the next request tries again), then, in one hold of
// thread_mutex_P2PConn, refuses a DID in use, finds a free slot and claims it
// (bUsed = 1, DID stored). Two requests for one DID can therefore never both
// succeed. The claimed slot is filled without the lock (nothing else touches
// a claimed slot before its supervisor starts) and the supervisor is started
// detached; it announces its own end through MarkSlotThreadsEnded.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "P2PTunnelAgent/conn_runtime.h"
#include "annotated_mutex.h"
#include "P2PTunnelAgent/slot_table_internal.h"
#include "P2PTunnel_Common/target_allow.h"
#include "P2PTunnel_Proto/version_text.h"
#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"

namespace {

constexpr const char *kModule = "P2PTunnelAgent";

qx::Mutex gInitMu;  // serialises first-time initialisation

bool TextFits(const char *s, size_t maxLen) {
    return s != nullptr && ::strnlen(s, maxLen + 1) <= maxLen;
}

const char *OrNull(const char *s) {
    return s != nullptr ? s : "(null)";
}

// Fills a claimed slot and starts its supervisor. The texts were checked.
void FillAndStart(P2PConn *conn, const char *UserName, const char *Password, const char *InitString,
                  const char *AESKey, uint16_t PortMapNum, const st_PortMap *PortMap) {
    qx::StoreShared<uint32_t>(conn->ServerVersion, 0);
    conn->PortMapNum = static_cast<uint8_t>(PortMapNum & 0xFF);
    conn->Tunnel.ChannelNum = static_cast<uint8_t>(PortMapNum & 0xFF);
    std::snprintf(conn->InitString, sizeof conn->InitString, "%s", InitString);
    std::snprintf(conn->UserName, sizeof conn->UserName, "%s", UserName);
    std::snprintf(conn->Password, sizeof conn->Password, "%s", Password);
    int n = conn->PortMapNum <= MAX_PORT_MAP ? conn->PortMapNum : MAX_PORT_MAP;
    for (int i = 0; i < n && PortMap != nullptr; ++i) {
        conn->PortMap[i].LocalPort = PortMap[i].LocalPort;
        conn->PortMap[i].RemotePort = PortMap[i].RemotePort;
    }
    std::memset(conn->Tunnel.AESKey, 0, sizeof conn->Tunnel.AESKey);
    std::memcpy(conn->Tunnel.AESKey, AESKey, ::strnlen(AESKey, 16));
    qx::StoreShared<uint8_t>(conn->Tunnel.RunFlag, RUN_FLAG_RUN);

    std::thread t;
    int err = qxp::StartThread(t, [conn] { thread_P2P_Connect(conn); });
    if (err != 0) {
        qxp::ErrText text(err);
        st_debug(kModule, "Error: create thread_P2P_Connect failed! errno = %d (%s)", err,
                 text.c_str());
        // No thread runs on the slot: it stays claimed until the host
        // disconnects, and is claimable again right after that.
        int index = qx::SlotIndexOf(conn);
        if (index >= 0) {
            qxp::MutexGuard g(&thread_mutex_P2PConn);
            qx::SetThreadsAliveLocked(index, false);
        }
        return;
    }
    t.detach();
}

}  // namespace

extern "C" {

QX_API void startP2PConnect(P2PConn *conn, const char *UserName, const char *Password,
                            const char *DID, const char *InitString, const char *AESKey,
                            uint16_t PortMapNum, const st_PortMap *PortMap) {
    st_debug(kModule, "startP2PConnect");
    if (conn == nullptr || !TextFits(UserName, 64) || !TextFits(Password, 64) ||
        !TextFits(DID, 32) || !TextFits(InitString, 128) || !TextFits(AESKey, 16) ||
        PortMapNum > MAX_PORT_MAP) {
        return;
    }
    int index = qx::SlotIndexOf(conn);
    if (index >= 0) {
        qxp::MutexGuard g(&thread_mutex_P2PConn);
        qx::ClaimLocked(index, DID);
    } else {
        clearP2PConnData(conn);
        std::snprintf(conn->DID, sizeof conn->DID, "%s", DID);
        qx::StoreShared<uint8_t>(conn->bUsed, 1);
    }
    FillAndStart(conn, UserName, Password, InitString, AESKey, PortMapNum, PortMap);
}

QX_API int32_t QX_P2PTunnelAgent_Connect(const char *UserName, const char *Password,
                                         const char *DID, const char *InitString,
                                         const char *AESKey, uint16_t PortMapNum,
                                         const st_PortMap *PortMap) {
    st_debug(kModule, "P2PTunnelAgent_Connect. DID = %s", OrNull(DID));
    if (!TextFits(UserName, 64)) {
        st_info(kModule, "Invalid Username");
        return 0;
    }
    if (!TextFits(Password, 64)) {
        st_info(kModule, "Invalid Password");
        return 0;
    }
    if (!TextFits(DID, 32)) {
        st_info(kModule, "Invalid DID");
        return 0;
    }
    if (!TextFits(InitString, 128)) {
        st_info(kModule, "Invalid InitString");
        return 0;
    }
    if (!TextFits(AESKey, 16)) {
        st_info(kModule, "Invalid AESKey");
        return 0;
    }
    if (PortMapNum > MAX_PORT_MAP) {
        st_info(kModule, "Invalid PortMapNum");
        return 0;
    }
    if (PortMapNum > 0 && PortMap == nullptr) {
        // Reading mappings through a null pointer would crash the host.
        st_info(kModule, "Invalid PortMap");
        return 0;
    }

    if (qx::LoadShared(gP2PInitialize) == 0) {
        qx::MutexLock g(&gInitMu);
        if (qx::LoadShared(gP2PInitialize) == 0) {
            initGlobalData();
            int32_t r = P2P_Initialize(InitString);
            st_info(kModule, "P2P_Initialize");
            if (r != 0) {
                st_info(kModule, "PeerLink_Initialize failed");
                return 0;
            }
            // The host's opt-in list of device-initiated opens: read (and
            // its mistakes logged) now, not at the first request.
            qx::DeviceOpenTargets();
            qx::StoreShared<uint8_t>(gP2PInitialize, 1);
        }
    }

    int index = -1;
    bool exists = false;
    {
        qxp::MutexGuard g(&thread_mutex_P2PConn);
        if (qx::ExistIndexLocked(DID) >= 0) {
            exists = true;
        } else {
            index = qx::FreeIndexLocked();
            if (index >= 0) qx::ClaimLocked(index, DID);
        }
    }
    if (exists) {
        st_info(kModule, "P2PConn exist for: %s", DID);
        return 0;
    }
    if (index < 0) {
        st_info(kModule, "P2PConn No Free Index");
        return 0;
    }
    st_debug(kModule, "startP2PConnect");
    FillAndStart(&gAllP2PConn[index], UserName, Password, InitString, AESKey, PortMapNum, PortMap);
    return 1;
}

QX_API int32_t QX_P2PTunnelAgent_Disconnect(const char *sDID) {
    st_debug(kModule, "P2PTunnelAgent_Disconnect. sDID = %s", OrNull(sDID));
    qxp::MutexGuard g(&thread_mutex_P2PConn);
    int index = qx::ExistIndexLocked(sDID);
    if (index < 0) return 0;
    P2PConn *conn = &gAllP2PConn[index];
    qx::StoreShared<uint8_t>(conn->bUsed, 0);
    qx::StoreStop(&conn->Tunnel);
    // With no supervisor on the slot (its start failed) nobody else will
    // wipe the secrets.
    if (!qx::ThreadsAliveLocked(index)) qx::WipeSecrets(conn);
    return 1;
}

QX_API int32_t QX_P2PTunnelAgent_State(const char *DID, int32_t *out) {
    if (out == nullptr) return 0;
    P2PConn *conn = getP2PConnFromDID(DID);
    if (conn == nullptr) return 0;
    *out = qx::LoadShared(conn->Tunnel.Session);
    return 1;
}

QX_API int32_t QX_P2PTunnelAgent_Check(const char *DID, st_PeerLink_SessionInfo *info) {
    if (info == nullptr) return 0;
    P2PConn *conn = getP2PConnFromDID(DID);
    if (conn == nullptr) return 0;
    int32_t session = qx::LoadShared(conn->Tunnel.Session);
    if (session <= 0) return 0;
    return P2P_Check(session, info) == 0 ? 1 : 0;
}

QX_API int32_t QX_P2PTunnelAgent_Check_Buffer(const char *DID, uint32_t *writeSize,
                                              uint32_t *readSize) {
    if (writeSize == nullptr || readSize == nullptr) return 0;
    P2PConn *conn = getP2PConnFromDID(DID);
    if (conn == nullptr) return 0;
    int32_t session = qx::LoadShared(conn->Tunnel.Session);
    if (session <= 0) return 0;
    return P2P_Check_Buffer(session, 2, writeSize, readSize) == 0 ? 1 : 0;
}

QX_API int32_t QX_P2PTunnelAgent_NetworkDetect(const char *, st_PeerLink_NetInfo *netInfo,
                                               uint16_t port) {
    if (netInfo == nullptr) return 0;
    return P2P_NetworkDetect(netInfo, port) == 0 ? 1 : 0;
}

QX_API int32_t QX_P2PTunnelAgent_GetP2PTunnelServer_Vession(const char *DID, uint32_t *out) {
    if (out == nullptr) return 0;
    P2PConn *conn = getP2PConnFromDID(DID);
    if (conn == nullptr) {
        *out = 0;
        return 0;
    }
    uint32_t version = qx::LoadShared(conn->ServerVersion);
    *out = version;
    return (qx::LoadShared(conn->Tunnel.Session) > 0 && version != 0) ? 1 : 0;
}

QX_API int32_t QX_P2PTunnelAgent_Version(uint32_t *out) {
    uint32_t v = P2P_GetAPIVersion();
    st_info(kModule, "PeerLink APIVersion: %s", qx::VersionText(v).c_str());
    if (out == nullptr) return 0;
    *out = QX_P2PTUNNELAGENT_VERSION;
    return 1;
}

}  // extern "C"

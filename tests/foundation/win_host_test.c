/*
 * A Windows host in plain C that knows the agent DLL only by its name and
 * its published header: it loads QX_P2PTunnelAgent.dll with LoadLibrary
 * (no import library), finds every name of the export list with
 * GetProcAddress, checks the record layout, and drives the agent functions
 * over the real PeerLink_API.dll. The device is a listening socket of this
 * program that accepts and never answers, so the connection stays in its
 * handshake until the host disconnects it.
 *
 * Usage: foundation_win_host <exports.txt>. Exit status: failed checks.
 */
#include <winsock2.h>
#include <windows.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "QX_P2PTunnelAgent.h"

_Static_assert(sizeof(st_SockAddr_In) == 16, "st_SockAddr_In");
_Static_assert(sizeof(WireInfo) == 32, "WireInfo");
_Static_assert(sizeof(TunnelSession) == 664, "TunnelSession");
_Static_assert(sizeof(P2PConn) == 1004, "P2PConn");
_Static_assert(offsetof(P2PConn, Tunnel) == 340, "P2PConn.Tunnel");
_Static_assert(sizeof(st_PeerLink_SessionInfo) == 84, "st_PeerLink_SessionInfo");

typedef int32_t (*VersionFn)(uint32_t *);
typedef int32_t (*ConnectFn)(const char *, const char *, const char *, const char *, const char *,
                             uint16_t, const st_PortMap *);
typedef int32_t (*DidFn)(const char *);
typedef int32_t (*StateFn)(const char *, int32_t *);

static int failures = 0;
#define CHECK(cond)                                                             \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "win_host_test:%d: FAILED: %s\n", __LINE__, #cond); \
            ++failures;                                                         \
        }                                                                       \
    } while (0)

static FARPROC Find(HMODULE dll, const char *name) {
    FARPROC p = GetProcAddress(dll, name);
    if (p == NULL) {
        fprintf(stderr, "win_host_test: %s is not exported\n", name);
        ++failures;
    }
    return p;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <exports.txt>\n", argv[0]);
        return 2;
    }
    HMODULE dll = LoadLibraryA("QX_P2PTunnelAgent.dll");
    if (dll == NULL) {
        fprintf(stderr, "win_host_test: LoadLibrary failed: %lu\n", GetLastError());
        return 1;
    }

    FILE *list = fopen(argv[1], "r");
    CHECK(list != NULL);
    int names = 0;
    char line[128];
    while (list != NULL && fgets(line, sizeof line, list) != NULL) {
        line[strcspn(line, " \t\r\n")] = '\0';
        if (line[0] == '\0') continue;
        Find(dll, line);
        ++names;
    }
    if (list != NULL) fclose(list);
    CHECK(names > 60);

    VersionFn version = (VersionFn)(void *)Find(dll, "QX_P2PTunnelAgent_Version");
    ConnectFn connect = (ConnectFn)(void *)Find(dll, "QX_P2PTunnelAgent_Connect");
    DidFn disconnect = (DidFn)(void *)Find(dll, "QX_P2PTunnelAgent_Disconnect");
    StateFn state = (StateFn)(void *)Find(dll, "QX_P2PTunnelAgent_State");
    P2PConn *slots = (P2PConn *)(void *)Find(dll, "gAllP2PConn");
    if (failures != 0) return failures;

    uint32_t v = 0;
    CHECK(version(&v) == 1 && v == QX_P2PTUNNELAGENT_VERSION);
    int32_t st = -77;
    CHECK(state("WIN-HOST", &st) == 0);

    /* The device: accepts, never answers. */
    WSADATA wsa;
    CHECK(WSAStartup(MAKEWORD(2, 2), &wsa) == 0);
    SOCKET dev = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int alen = sizeof a;
    CHECK(bind(dev, (struct sockaddr *)&a, sizeof a) == 0 && listen(dev, 4) == 0 &&
          getsockname(dev, (struct sockaddr *)&a, &alen) == 0);
    char init[96];
    snprintf(init, sizeof init, "peer=WIN-HOST@127.0.0.1:%u", (unsigned)ntohs(a.sin_port));

    st_PortMap map = {0, 80}; /* local port 0: any */
    CHECK(connect("admin", "secret", NULL, init, "0123456789abcdef", 1, &map) == 0);
    CHECK(connect("admin", "secret", "WIN-HOST", init, "0123456789abcdef", 1, &map) == 1);
    CHECK(connect("admin", "secret", "WIN-HOST", init, "0123456789abcdef", 1, &map) == 0);
    CHECK(state("WIN-HOST", &st) == 1);
    CHECK(st == AGENT_STATE_IDLE || st == AGENT_STATE_CONNECTING);
    int found = 0;
    for (int i = 0; i < MAX_P2P_CONN; ++i) {
        if (strcmp(slots[i].DID, "WIN-HOST") == 0 && slots[i].PortMap[0].RemotePort == 80) ++found;
    }
    CHECK(found == 1);
    CHECK(disconnect("WIN-HOST") == 1);
    CHECK(state("WIN-HOST", &st) == 0);
    CHECK(disconnect("WIN-HOST") == 0);

    closesocket(dev);
    if (failures == 0) printf("win_host_test: %d exports found, agent functions OK\n", names);
    return failures;
}

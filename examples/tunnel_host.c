/*
 * tunnel_host - the smallest host of the P2P tunnel agent library.
 *
 * Opens a tunnel to a device with one port mapping, waits until the device
 * has accepted the credentials, sends one HTTP request through the mapped
 * local port, prints the first line of the answer, and disconnects.
 *
 *   PEERLINK_CLIENT_IDENTITY=agent.pem QX_PASSWORD=... QX_AESKEY=... \
 *       tunnel_host DID USER INIT LOCAL:REMOTE
 *
 * It exits 0 when the answer came; otherwise 1 (2 for a usage mistake), and
 * the last line on standard error is the one line "tunnel_host: failed: ..."
 * saying what went wrong (the library's own log, above it, says more).
 *
 * PEERLINK_CLIENT_IDENTITY names this host's identity file (its client key,
 * made once with P2PTunnelAgent --new-identity agent.pem, which prints the
 * fingerprint the device's authorized_clients file lists); the transport
 * reads it when the library initialises it. The init text stays as it is.
 *
 * Build against an installed copy:
 *   cc -o tunnel_host tunnel_host.c $(pkg-config --cflags --libs qx_p2ptunnelagent)
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QX_P2PTunnelAgent.h>

/* The one line a failure prints. */
__attribute__((format(printf, 1, 2))) static int fail(const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fflush(stdout);
    fprintf(stderr, "tunnel_host: failed: %s\n", text);
    return 1;
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* The agent state of the slot holding did, and its session word (> 0 the
 * session, < 0 the last failure code). The slot table is exported
 * read-only; its words are published with atomic stores. */
static int32_t agent_state(const char *did, int32_t *session) {
    for (int i = 0; i < MAX_P2P_CONN; i++) {
        if (__atomic_load_n(&gAllP2PConn[i].bUsed, __ATOMIC_ACQUIRE) &&
            strncmp(gAllP2PConn[i].DID, did, sizeof gAllP2PConn[i].DID) == 0) {
            *session = __atomic_load_n(&gAllP2PConn[i].Tunnel.Session, __ATOMIC_ACQUIRE);
            return __atomic_load_n(&gAllP2PConn[i].AgentState, __ATOMIC_ACQUIRE);
        }
    }
    *session = 0;
    return AGENT_STATE_IDLE;
}

/* Sends a GET through the local port and prints the first answer line.
 * 0, or -1 with errno when the local port took no connection, or -2 when
 * nothing came back. */
static int fetch(unsigned port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        int e = errno;
        if (s >= 0) close(s);
        errno = e;
        return -1;
    }
    static const char req[] = "GET / HTTP/1.0\r\nHost: device\r\n\r\n";
    if (send(s, req, sizeof req - 1, 0) != (ssize_t)(sizeof req - 1)) {
        close(s);
        return -2;
    }
    char line[256];
    size_t n = 0;
    while (n < sizeof line - 1) {
        ssize_t r = recv(s, line + n, 1, 0);
        if (r <= 0 || line[n] == '\n') break;
        n++;
    }
    close(s);
    line[n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[n - 1] = '\0';
    if (n == 0) return -2;
    printf("answer through the tunnel: %s\n", line);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr,
                "usage: PEERLINK_CLIENT_IDENTITY=.. QX_PASSWORD=.. QX_AESKEY=.. %s DID USER INIT "
                "LOCAL:REMOTE\n",
                argv[0]);
        return 2;
    }
    const char *did = argv[1], *user = argv[2], *init = argv[3];
    const char *password = getenv("QX_PASSWORD"), *key = getenv("QX_AESKEY");
    st_PortMap map;
    unsigned local = 0, remote = 0;
    if (password == NULL || key == NULL) {
        fail("set QX_PASSWORD and QX_AESKEY (the device's password and AES key)");
        return 2;
    }
    if (sscanf(argv[4], "%u:%u", &local, &remote) != 2 || local == 0 || local > 65535 ||
        remote == 0 || remote > 65535) {
        fail("'%s' is not a LOCAL:REMOTE port mapping (1..65535 each)", argv[4]);
        return 2;
    }
    map.LocalPort = (uint16_t)local;
    map.RemotePort = (uint16_t)remote;

    uint32_t version = 0;
    QX_P2PTunnelAgent_Version(&version);
    printf("library %u.%u.%u.%u\n", version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF,
           version & 0xFF);

    if (QX_P2PTunnelAgent_Connect(user, password, did, init, key, 1, &map) != 1)
        return fail(
            "the library refused the connect request (a malformed argument, or %s is "
            "already connected)",
            did);
    /* The connection runs on the library's threads; wait for the session. */
    int32_t session = 0, word = 0, last = 0; /* last: the last failure code seen */
    int waited = 0;
    while (waited < 20000) {
        int32_t state = agent_state(did, &word);
        if (word < 0) last = word;
        if (QX_P2PTunnelAgent_State(did, &session) != 1 || state == AGENT_STATE_FAILED) {
            QX_P2PTunnelAgent_Disconnect(did);
            if (last < 0)
                return fail("no tunnel to %s: %d (%s)", did, last, PeerLink_ErrorText(last));
            return fail(
                "no tunnel to %s: the library gave it up (its line \"P2P connect failed "
                "for: CODE\" above names the cause; PeerLink_API.h lists the codes)",
                did);
        }
        if (session > 0 && state == AGENT_STATE_CONNECTED) break;
        sleep_ms(50);
        waited += 50;
    }
    if (session <= 0 || agent_state(did, &word) != AGENT_STATE_CONNECTED) {
        QX_P2PTunnelAgent_Disconnect(did);
        if (last < 0)
            return fail("no tunnel to %s within 20 s; last: %d (%s)", did, last,
                        PeerLink_ErrorText(last));
        return fail("no tunnel to %s within 20 s (is the device's address in INIT right?)", did);
    }
    QX_P2PTunnelAgent_GetP2PTunnelServer_Vession(did, &version);
    printf("connected: session %d, server %u.%u.%u.%u\n", session, version >> 24,
           (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);

    int rc = 0, err = 0;
    /* The listener may need a moment after the handshake to bind the port. */
    for (int i = 0; i < 40; i++) {
        rc = fetch(map.LocalPort);
        if (rc != -1) break;
        err = errno;
        sleep_ms(100);
    }
    QX_P2PTunnelAgent_Disconnect(did);
    sleep_ms(200); /* let the library's threads close the session */
    if (rc == -1)
        return fail("local port %u took no connection within 4 s: %s", local, strerror(err));
    if (rc == -2)
        return fail(
            "no answer through the tunnel: the device refused the open of port %u or "
            "nothing listens there (its log says which)",
            remote);
    return 0;
}

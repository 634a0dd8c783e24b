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
 * PEERLINK_CLIENT_IDENTITY names this host's identity file (its client key,
 * made once with P2PTunnelAgent --new-identity agent.pem, which prints the
 * fingerprint the device's authorized_clients file lists); the transport
 * reads it when the library initialises it. The init text stays as it is.
 *
 * Build against an installed copy:
 *   cc -o tunnel_host tunnel_host.c $(pkg-config --cflags --libs qx_p2ptunnelagent)
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QX_P2PTunnelAgent.h>

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* The agent state of the slot holding did (the slot table is exported
 * read-only; its words are published with atomic stores). */
static int32_t agent_state(const char *did) {
    for (int i = 0; i < MAX_P2P_CONN; i++) {
        if (__atomic_load_n(&gAllP2PConn[i].bUsed, __ATOMIC_ACQUIRE) &&
            strncmp(gAllP2PConn[i].DID, did, sizeof gAllP2PConn[i].DID) == 0)
            return __atomic_load_n(&gAllP2PConn[i].AgentState, __ATOMIC_ACQUIRE);
    }
    return AGENT_STATE_IDLE;
}

/* Sends a GET through the local port and prints the first answer line. */
static int fetch(unsigned port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        perror("connect to the local port");
        if (s >= 0) close(s);
        return -1;
    }
    static const char req[] = "GET / HTTP/1.0\r\nHost: device\r\n\r\n";
    if (send(s, req, sizeof req - 1, 0) != (ssize_t)(sizeof req - 1)) {
        perror("send");
        close(s);
        return -1;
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
    printf("answer through the tunnel: %s\n", line);
    return n > 0 ? 0 : -1;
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
    if (password == NULL || key == NULL || sscanf(argv[4], "%u:%u", &local, &remote) != 2 ||
        local == 0 || local > 65535 || remote == 0 || remote > 65535) {
        fprintf(stderr, "need QX_PASSWORD, QX_AESKEY and a LOCAL:REMOTE mapping\n");
        return 2;
    }
    map.LocalPort = (uint16_t)local;
    map.RemotePort = (uint16_t)remote;

    uint32_t version = 0;
    QX_P2PTunnelAgent_Version(&version);
    printf("library %u.%u.%u.%u\n", version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF,
           version & 0xFF);

    if (QX_P2PTunnelAgent_Connect(user, password, did, init, key, 1, &map) != 1) {
        fprintf(stderr, "connect request refused\n");
        return 1;
    }
    /* The connection runs on the library's threads; wait for the session. */
    int32_t session = 0;
    int waited = 0;
    while (waited < 20000) {
        if (QX_P2PTunnelAgent_State(did, &session) != 1) {
            fprintf(stderr, "the library gave the connection up (see its log)\n");
            return 1;
        }
        if (session > 0 && agent_state(did) == AGENT_STATE_CONNECTED) break;
        sleep_ms(50);
        waited += 50;
    }
    if (session <= 0) {
        fprintf(stderr, "no session within 20 s\n");
        QX_P2PTunnelAgent_Disconnect(did);
        return 1;
    }
    QX_P2PTunnelAgent_GetP2PTunnelServer_Vession(did, &version);
    printf("connected: session %d, server %u.%u.%u.%u\n", session, version >> 24,
           (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);

    int rc = 0;
    /* The listener may need a moment after the handshake to bind the port. */
    for (int i = 0; i < 40; i++) {
        rc = fetch(map.LocalPort);
        if (rc == 0) break;
        sleep_ms(100);
    }
    QX_P2PTunnelAgent_Disconnect(did);
    sleep_ms(200); /* let the library's threads close the session */
    return rc == 0 ? 0 : 1;
}

// The agent interface and the slot table, driven through the exported
// functions over the fake transport (see agent_fixture.h for how the
// supervisor threads are held and ended).
#include <cstring>
#include <optional>
#include <string>

#include "support/agent_fixture.h"

namespace agenttest {
namespace {

using AgentTest = GatedAgentFixture;

using testsupport::Lines;
using testsupport::StderrCapture;

// ---- argument checks --------------------------------------------------------

struct Args {
    // The defaults form a request that passes every check, so a row names only the fields it is
    // about. An empty optional becomes a null pointer, which is a different case from an empty
    // string.
    std::optional<std::string> user = "user";
    std::optional<std::string> pass = "pass";
    std::optional<std::string> did = "DID-ARGS";
    std::optional<std::string> init = "init";
    std::optional<std::string> key = "0123456789abcdef";
    uint16_t n = 1;
    bool nullMap = false;
};

// The pointer refers to text inside the optional and is valid only as long as that object lives
// unchanged.
const char *Ptr(const std::optional<std::string> &s) {
    return s ? s->c_str() : nullptr;
}

int Connect(const Args &a) {
    // TestPortMap has MAX_PORT_MAP + 1 entries, so even the row with one mapping too many passes a
    // count that its array can back.
    return QX_P2PTunnelAgent_Connect(Ptr(a.user), Ptr(a.pass), Ptr(a.did), Ptr(a.init), Ptr(a.key),
                                     a.n, a.nullMap ? nullptr : TestPortMap());
}

struct ArgCase {
    const char *what;
    Args args;
    const char *refusal;  // the one log line of the refusal; null: accepted
};

const std::string S(size_t n, char c) {
    return std::string(n, c);
}

TEST_F(AgentTest, ConnectChecksArgumentsInOrderAtTheirLimits) {
    // Rows come in pairs, at the limit and one past it. 264 is 0x108: a count cut to its low byte
    // before the check would look like 8 and be accepted.
    const ArgCase cases[] = {
        {"user 64", {.user = S(64, 'u')}, nullptr},
        {"user 65", {.user = S(65, 'u')}, "Invalid Username"},
        {"user null", {.user = std::nullopt}, "Invalid Username"},
        {"password 64", {.pass = S(64, 'p')}, nullptr},
        {"password 65", {.pass = S(65, 'p')}, "Invalid Password"},
        {"password null", {.pass = std::nullopt}, "Invalid Password"},
        {"DID 32", {.did = S(32, 'D')}, nullptr},
        {"DID 33", {.did = S(33, 'D')}, "Invalid DID"},
        {"DID null", {.did = std::nullopt}, "Invalid DID"},
        {"init 128", {.init = S(128, 'i')}, nullptr},
        {"init 129", {.init = S(129, 'i')}, "Invalid InitString"},
        {"init null", {.init = std::nullopt}, "Invalid InitString"},
        {"key 16", {.key = S(16, 'k')}, nullptr},
        {"key 17", {.key = S(17, 'k')}, "Invalid AESKey"},
        {"key null", {.key = std::nullopt}, "Invalid AESKey"},
        {"8 mappings", {.n = 8}, nullptr},
        {"9 mappings", {.n = 9}, "Invalid PortMapNum"},
        {"264 mappings (low byte 8)", {.n = 264}, "Invalid PortMapNum"},
        {"0 mappings, null map", {.n = 0, .nullMap = true}, nullptr},
        {"1 mapping, null map", {.n = 1, .nullMap = true}, "Invalid PortMap"},
        {"empty texts", {.user = "", .pass = "", .init = "", .key = ""}, nullptr},
        // The first failing check is the one reported.
        {"user before password",
         {.user = S(65, 'u'), .pass = std::nullopt, .did = S(33, 'D')},
         "Invalid Username"},
        {"password before DID",
         {.pass = S(65, 'p'), .did = S(33, 'D'), .n = 9},
         "Invalid Password"},
        {"DID before init", {.did = std::nullopt, .init = S(129, 'i')}, "Invalid DID"},
        {"init before key", {.init = std::nullopt, .key = S(17, 'k')}, "Invalid InitString"},
        {"key before count", {.key = S(17, 'k'), .n = 9}, "Invalid AESKey"},
    };
    for (const ArgCase &c : cases) {
        SCOPED_TRACE(c.what);
        fakepl::ClearCalls();
        const std::string did = c.args.did ? *c.args.did : "(null)";
        // This line is logged before the checks, so refused requests have it too, with a null DID
        // shown as "(null)".
        const std::string first = "P2PTunnelAgent_Connect. DID = " + did + "\n";
        StderrCapture err;
        const int before = gate_.Arrived(did);
        const int r = Connect(c.args);
        if (c.refusal != nullptr) {
            EXPECT_EQ(0, r);
            EXPECT_EQ(first + c.refusal + "\n", err.Stop());
            EXPECT_TRUE(fakepl::Calls().empty()) << "a refused request reached the transport";
            // Index 0 is free only if this request claimed nothing and the slot of the previous
            // accepted row has fully ended, which the waits at the end of the loop ensure.
            EXPECT_EQ(0, getP2PConnFreeIndex()) << "a refused request claimed a slot";
            continue;
        }
        ASSERT_EQ(1, r);
        // Waiting before the capture stops keeps the supervisor's first log lines in this row's
        // capture and out of the next one.
        ASSERT_TRUE(gate_.WaitArrived(did, before + 1));
        // Only the beginning is compared, because the supervisor may have logged more after it.
        EXPECT_EQ(0, err.Stop().rfind(first + "startP2PConnect\n", 0));
        // The order matters. Disconnecting first means the supervisor finds the stop flag when it
        // leaves the gate. Releasing it then lets it end, and only after the wait is the gate
        // empty, as Clear requires. Without Clear, the next row using the same DID would pass
        // straight through the gate.
        EXPECT_EQ(1, QX_P2PTunnelAgent_Disconnect(did.c_str()));
        gate_.Release(did);
        ASSERT_TRUE(qx::WaitSlotThreadsEnded(0, kWaitMs));
        gate_.Clear();
    }
}

// What an accepted request stores. The rows run in one slot one after the
// other, so each also shows that nothing of the previous connection stays.
TEST_F(AgentTest, AcceptedRequestFillsSlotAndZeroFillsTheRest) {
    struct Row {
        const char *what;
        std::string user, pass, did, init, key;
        uint16_t n;
    };
    // The longest values come first, so that anything a shorter row fails to overwrite in the slot
    // shows up as a leftover.
    const Row rows[] = {
        {"all at their limits", S(64, 'u'), S(64, 'p'), S(32, 'D'), S(128, 'i'), S(16, 'k'), 8},
        {"5-character key, 2 mappings", "bob", "pw", "D2", "x", "abcde", 2},
        {"empty key, no mappings", "", "", "D3", "", "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const int before = gate_.Arrived(row.did);
        ASSERT_EQ(
            1, QX_P2PTunnelAgent_Connect(row.user.c_str(), row.pass.c_str(), row.did.c_str(),
                                         row.init.c_str(), row.key.c_str(), row.n, TestPortMap()));
        // From here the supervisor is held and writes nothing, which is what allows the slot to be
        // read below without a lock.
        ASSERT_TRUE(gate_.WaitArrived(row.did, before + 1));
        const P2PConn &c = gAllP2PConn[0];
        EXPECT_EQ(1, c.bUsed);
        EXPECT_EQ(0u, c.ServerVersion);
        EXPECT_EQ(row.n, c.PortMapNum);
        EXPECT_EQ(row.n, c.Tunnel.ChannelNum);
        EXPECT_EQ(row.did, c.DID);
        EXPECT_EQ(row.init, c.InitString);
        EXPECT_EQ(row.user, c.UserName);
        EXPECT_EQ(row.pass, c.Password);
        for (int i = 0; i < MAX_PORT_MAP; ++i) {
            // In the second row, for instance, entries 0 and 1 come from the map, while entries 2
            // to 7, which the first row had filled, must be zero again.
            const st_PortMap want = i < row.n ? TestPortMap()[i] : st_PortMap{0, 0};
            EXPECT_EQ(want.LocalPort, c.PortMap[i].LocalPort) << "mapping " << i;
            EXPECT_EQ(want.RemotePort, c.PortMap[i].RemotePort) << "mapping " << i;
        }
        // 16 key characters plus a terminating zero. For "abcde" the comparison covers five
        // characters and twelve zeros, where the first row had left its 'k's.
        char key[17] = {};
        std::memcpy(key, row.key.data(), row.key.size());
        EXPECT_EQ(0, std::memcmp(key, c.Tunnel.AESKey, sizeof key)) << "key not zero-filled to 17";
        EXPECT_EQ(RUN_FLAG_RUN, c.Tunnel.RunFlag);
        EXPECT_EQ(0, c.Tunnel.Session);
        EXPECT_EQ(1, getP2PConnFreeIndex());

        EXPECT_EQ(1, QX_P2PTunnelAgent_Disconnect(row.did.c_str()));
        // The release stays in force, but each row has a DID of its own, so no Clear is needed
        // before the next one.
        gate_.Release(row.did);
        ASSERT_TRUE(qx::WaitSlotThreadsEnded(0, kWaitMs));
    }
}

// ---- claiming slots ----------------------------------------------------------

TEST_F(AgentTest, DuplicateDidIsRefusedAndLeavesTheConnectionAlone) {
    ASSERT_EQ(1, ConnectHeld("DUP", 1, "first"));
    StderrCapture err;
    // The user name and the mapping count differ from the first request, so a refusal that had
    // already written to the slot would be seen below.
    EXPECT_EQ(0, ConnectHeld("DUP", 3, "second"));
    EXPECT_EQ("P2PTunnelAgent_Connect. DID = DUP\nP2PConn exist for: DUP\n", err.Stop());
    EXPECT_STREQ("first", gAllP2PConn[0].UserName);
    EXPECT_EQ(1, gAllP2PConn[0].PortMapNum);
    EXPECT_EQ(1, getP2PConnFreeIndex());
    EXPECT_EQ(1, gate_.Arrived("DUP")) << "a second supervisor was started";
}

TEST_F(AgentTest, FifthConnectionFindsNoFreeSlot) {
    // Four connections take all MAX_P2P_CONN slots, and the search for a free one then answers -1.
    for (const char *d : {"C0", "C1", "C2", "C3"}) ASSERT_EQ(1, ConnectHeld(d)) << d;
    EXPECT_EQ(-1, getP2PConnFreeIndex());
    StderrCapture err;
    EXPECT_EQ(0, ConnectHeld("C4"));
    EXPECT_EQ("P2PTunnelAgent_Connect. DID = C4\nP2PConn No Free Index\n", err.Stop());
    for (int i = 0; i < MAX_P2P_CONN; ++i) {
        // Slots are claimed from the lowest index up, so C0 to C3 sit at 0 to 3, and the refused
        // fifth request has displaced none of them.
        EXPECT_EQ(i, getP2PConnExistIndex(("C" + std::to_string(i)).c_str()));
    }
}

TEST_F(AgentTest, DidsCompareExactly) {
    ASSERT_EQ(1, ConnectHeld("ABC"));
    // Differences in case, a space at either end, a prefix and a longer text must all miss, as
    // must empty and null.
    struct {
        const char *did;
        int index;
    } const lookups[] = {{"ABC", 0},   {"abc", -1},  {"ABC ", -1}, {"AB", -1},
                         {" ABC", -1}, {"ABCD", -1}, {"", -1},     {nullptr, -1}};
    for (const auto &l : lookups) {
        SCOPED_TRACE(l.did ? l.did : "(null)");
        EXPECT_EQ(l.index, getP2PConnExistIndex(l.did));
        EXPECT_EQ(l.index < 0 ? nullptr : &gAllP2PConn[l.index], getP2PConnFromDID(l.did));
        // -77 is used because 0 is a real answer here: a connection still waiting for its first
        // session reports state 0.
        int32_t out = -77;
        EXPECT_EQ(l.index < 0 ? 0 : 1, QX_P2PTunnelAgent_State(l.did, &out));
        EXPECT_EQ(l.index < 0 ? -77 : 0, out) << "out touched for a missing DID";
    }
    // The duplicate check compares the same way: "abc" is another device.
    EXPECT_EQ(1, ConnectHeld("abc"));
    EXPECT_EQ(1, getP2PConnExistIndex("abc"));
}

TEST_F(AgentTest, EmptyDidClaimsASlotThatNoLookupFinds) {
    ASSERT_EQ(1, ConnectHeld(""));
    // ConnectHeld waits for one arrival more than before the call, so it still works when two
    // supervisors share the same DID at the gate.
    ASSERT_EQ(1, ConnectHeld("")) << "an empty DID is never 'in use'";
    EXPECT_EQ(1, Used(0));
    EXPECT_EQ(1, Used(1));
    EXPECT_EQ(2, getP2PConnFreeIndex());
    int32_t out = -77;
    EXPECT_EQ(0, QX_P2PTunnelAgent_State("", &out));
    EXPECT_EQ(-77, out);
    EXPECT_EQ(0, QX_P2PTunnelAgent_Disconnect(""));
    EXPECT_EQ(-1, getP2PConnExistIndex(""));
    // Only their supervisors' end frees these slots.
    gate_.Release("");
    // The gate knows supervisors by DID only, so the single release lets both go. Their connect
    // then fails with an unknown DID, and each clears the use mark of its own slot as it ends.
    EXPECT_TRUE(qx::WaitSlotThreadsEnded(0, kWaitMs));
    EXPECT_TRUE(qx::WaitSlotThreadsEnded(1, kWaitMs));
    EXPECT_EQ(0, Used(0));
    EXPECT_EQ(0, Used(1));
    EXPECT_EQ(0, getP2PConnFreeIndex());
}

TEST_F(AgentTest, FreedSlotKeepsItsDidButIsNotFound) {
    ASSERT_EQ(1, ConnectHeld("ABC"));
    StderrCapture err;
    EXPECT_EQ(1, QX_P2PTunnelAgent_Disconnect("ABC"));
    EXPECT_EQ("P2PTunnelAgent_Disconnect. sDID = ABC\n", err.Stop());
    EXPECT_EQ(0, Used(0));
    // The text stays in the slot, so a lookup that compared DIDs without also checking bUsed would
    // still find the connection.
    EXPECT_STREQ("ABC", gAllP2PConn[0].DID);
    // The supervisor is still at the gate at this point, hence the atomic read of a flag it
    // shares.
    EXPECT_EQ(RUN_FLAG_STOP, std::atomic_ref<uint8_t>(gAllP2PConn[0].Tunnel.RunFlag).load());
    EXPECT_EQ(-1, getP2PConnExistIndex("ABC"));
    EXPECT_EQ(nullptr, getP2PConnFromDID("ABC"));
    int32_t out = -77;
    EXPECT_EQ(0, QX_P2PTunnelAgent_State("ABC", &out));
    EXPECT_EQ(0, QX_P2PTunnelAgent_Disconnect("ABC")) << "second disconnect";
    EXPECT_EQ(0, QX_P2PTunnelAgent_Disconnect("NEVER"));
}

// A slot freed while its supervisor is still inside a blocking transport
// call is passed over until that supervisor has ended, and the old
// supervisor's end does not touch the connection in the next slot.
TEST_F(AgentTest, DisconnectedSlotIsNotReclaimedWhileItsThreadsRun) {
    ASSERT_EQ(1, ConnectHeld("OLD"));
    ASSERT_EQ(1, QX_P2PTunnelAgent_Disconnect("OLD"));
    // bUsed of slot 0 is already 0, so the search must also look at whether threads of the slot
    // still run. Otherwise a new connection would share the slot with the old supervisor.
    EXPECT_EQ(1, getP2PConnFreeIndex()) << "slot 0 offered while its supervisor runs";
    ASSERT_EQ(1, ConnectHeld("NEW1"));
    EXPECT_EQ(1, getP2PConnExistIndex("NEW1"));
    ASSERT_EQ(1, ConnectHeld("NEW2"));
    ASSERT_EQ(1, ConnectHeld("NEW3"));
    {
        StderrCapture err;
        // Three slots are in use and the fourth is still draining, which counts as full.
        EXPECT_EQ(0, ConnectHeld("NEW4"));
        EXPECT_EQ("P2PTunnelAgent_Connect. DID = NEW4\nP2PConn No Free Index\n", err.Stop());
    }

    // Only OLD is let go; the three newer supervisors stay at the gate, so any change to their
    // slots could come only from the old one ending.
    gate_.Release("OLD");
    ASSERT_TRUE(qx::WaitSlotThreadsEnded(0, kWaitMs));
    EXPECT_EQ(0, getP2PConnFreeIndex());
    for (const char *d : {"NEW1", "NEW2", "NEW3"}) {
        P2PConn *c = getP2PConnFromDID(d);
        ASSERT_NE(nullptr, c) << d << " lost when the old supervisor ended";
        EXPECT_EQ(RUN_FLAG_RUN, std::atomic_ref<uint8_t>(c->Tunnel.RunFlag).load()) << d;
    }
    // With its threads gone, slot 0 can be claimed again, and it is the lowest free index.
    ASSERT_EQ(1, ConnectHeld("NEW4"));
    EXPECT_EQ(0, getP2PConnExistIndex("NEW4"));
}

TEST_F(AgentTest, PrintAllP2PConnWritesOneLinePerSlot) {
    for (const char *d : {"P0", "P1", "P2", "P3"}) ASSERT_EQ(1, ConnectHeld(d)) << d;
    // A freed slot in the middle shows that the listing does not skip it: P2 still gets its line,
    // with bUsed = 0 and the old DID.
    ASSERT_EQ(1, QX_P2PTunnelAgent_Disconnect("P2"));
    StderrCapture err;
    printAllP2PConn();
    EXPECT_EQ(
        "printAllP2PConn\n"
        "bUsed = 1, DID = P0\n"
        "bUsed = 1, DID = P1\n"
        "bUsed = 0, DID = P2\n"
        "bUsed = 1, DID = P3\n",
        err.Stop());
}

// ---- queries -------------------------------------------------------------------

// A claimed slot before the transport has given a session: found, Session 0,
// and the transport is not asked.
TEST_F(AgentTest, QueriesBeforeTheFirstSessionDoNotAskTheTransport) {
    ASSERT_EQ(1, ConnectHeld("HELD"));
    // Drops whatever the connect request recorded, so that the check for no calls at the end
    // speaks of the queries alone.
    fakepl::ClearCalls();
    StderrCapture err;
    int32_t state = -77;
    EXPECT_EQ(1, QX_P2PTunnelAgent_State("HELD", &state));
    EXPECT_EQ(0, state);
    st_PeerLink_SessionInfo info{};
    EXPECT_EQ(0, QX_P2PTunnelAgent_Check("HELD", &info));
    uint32_t w = 5, rd = 5;
    EXPECT_EQ(0, QX_P2PTunnelAgent_Check_Buffer("HELD", &w, &rd));
    uint32_t version = 99;
    EXPECT_EQ(0, QX_P2PTunnelAgent_GetP2PTunnelServer_Vession("HELD", &version));
    EXPECT_EQ(0u, version);
    version = 99;
    // Unlike State, which leaves its out value alone for a missing DID, this query sets it to 0
    // even when it fails.
    EXPECT_EQ(0, QX_P2PTunnelAgent_GetP2PTunnelServer_Vession("NOPE", &version));
    EXPECT_EQ(0u, version);
    EXPECT_EQ("", err.Stop()) << "queries log nothing";
    EXPECT_TRUE(fakepl::Calls().empty());
}

// Opens a session for did (the fake's Connect succeeds) and waits until the
// supervisor is blocked reading the server's version word on it.
int32_t OpenSession(const char *did) {
    // The first connect attempt uses up this result. A later attempt finds none queued and ends up
    // at the gate.
    fakepl::QueueConnectResult(fakepl::kNewSession);
    if (QX_P2PTunnelAgent_Connect("user", "pass", did, "init", "key", 1, TestPortMap()) != 1)
        return 0;
    if (!fakepl::WaitCalls("PeerLink_Connect", 1, kWaitMs)) return 0;
    // Takes the first connect recorded since SetUp, so this helper works only for the first
    // connection a test makes. Session numbers are positive, which leaves 0 free to report any
    // failure.
    const int32_t s = fakepl::CallsOf("PeerLink_Connect").at(0).result;
    // Channel 0 carries the handshake. Once a reader is blocked there, the supervisor is quiet
    // until the test feeds or closes the session.
    if (s <= 0 || !fakepl::WaitReaders(s, 0, 1, kWaitMs)) return 0;
    return s;
}

TEST_F(AgentTest, QueriesOfAnOpenSessionAndOfOneBeingReestablished) {
    const int32_t s = OpenSession("OPEN");
    ASSERT_GT(s, 0);

    int32_t state = 0;
    EXPECT_EQ(1, QX_P2PTunnelAgent_State("OPEN", &state));
    EXPECT_EQ(s, state);

    st_PeerLink_SessionInfo info{};
    EXPECT_EQ(1, QX_P2PTunnelAgent_Check("OPEN", &info));
    EXPECT_EQ(100 + s, info.Skt) << "the transport's record is passed through";
    fakepl::SetCheckResult(s, PEERLINK_ERR_LINK_RESET);
    EXPECT_EQ(0, QX_P2PTunnelAgent_Check("OPEN", &info));
    // Makes the session healthy again for the steps that follow.
    fakepl::SetCheckResult(s, 0);

    // Channel 2, whatever the mappings (this connection has one).
    fakepl::SetWriteBacklog(s, 2, 70000);
    fakepl::Feed(s, 2, "12345");
    fakepl::ClearCalls();
    uint32_t w = 0, rd = 0;
    EXPECT_EQ(1, QX_P2PTunnelAgent_Check_Buffer("OPEN", &w, &rd));
    EXPECT_EQ(70000u, w);
    EXPECT_EQ(5u, rd);
    auto cb = fakepl::CallsOf("PeerLink_Check_Buffer");
    ASSERT_EQ(1u, cb.size());
    EXPECT_EQ(s, cb[0].session);
    EXPECT_EQ(2, cb[0].channel);
    fakepl::Inject("PeerLink_Check_Buffer", PEERLINK_ERR_INVALID_SESSION);
    EXPECT_EQ(0, QX_P2PTunnelAgent_Check_Buffer("OPEN", &w, &rd));

    uint32_t version = 99;
    EXPECT_EQ(0, QX_P2PTunnelAgent_GetP2PTunnelServer_Vession("OPEN", &version));
    EXPECT_EQ(0u, version) << "no version read yet";

    // The server's version word arrives; the supervisor goes on to send the
    // credentials and waits for the answer.
    fakepl::Feed(s, 0, std::string("\x04\x03\x02\x01", 4));
    // The credentials are written only after the version has been read, so seeing this write means
    // that the version is in place for the query.
    ASSERT_TRUE(fakepl::WaitCalls("PeerLink_Write", 1, kWaitMs));
    EXPECT_EQ(1, QX_P2PTunnelAgent_GetP2PTunnelServer_Vession("OPEN", &version));
    EXPECT_EQ(0x01020304u, version);

    // The link breaks during the handshake: the supervisor keeps the failure
    // code as the session and tries again (held at the gate).
    fakepl::CloseRemote(s, PEERLINK_ERR_LINK_RESET);
    // The first connect succeeded from the queue without arriving here, so one arrival means the
    // retry, and by then the failure code has been stored.
    ASSERT_TRUE(gate_.WaitArrived("OPEN"));
    fakepl::ClearCalls();
    // The return value says only that the DID was found; the broken link shows in the out value.
    EXPECT_EQ(1, QX_P2PTunnelAgent_State("OPEN", &state));
    EXPECT_EQ(PEERLINK_ERR_LINK_RESET, state);
    version = 0;
    // Result and out value are separate here: 0 because no session is open, yet the stored version
    // is still handed out.
    EXPECT_EQ(0, QX_P2PTunnelAgent_GetP2PTunnelServer_Vession("OPEN", &version));
    EXPECT_EQ(0x01020304u, version) << "the last version stays while re-establishing";
    EXPECT_EQ(0, QX_P2PTunnelAgent_Check("OPEN", &info));
    EXPECT_EQ(0, QX_P2PTunnelAgent_Check_Buffer("OPEN", &w, &rd));
    EXPECT_TRUE(fakepl::Calls().empty()) << "no session: the transport is not asked";

    ASSERT_EQ(1, QX_P2PTunnelAgent_Disconnect("OPEN"));
    // After the disconnect the DID is missing, so State must leave this 5 alone, while the version
    // query clears its out value to 0.
    state = 5;
    EXPECT_EQ(0, QX_P2PTunnelAgent_State("OPEN", &state));
    EXPECT_EQ(5, state);
    EXPECT_EQ(0, QX_P2PTunnelAgent_GetP2PTunnelServer_Vession("OPEN", &version));
    EXPECT_EQ(0u, version);
}

// Null out-pointers and record pointers make a function return 0 rather than
// crash, also where a session is open and the transport would be asked.
TEST_F(AgentTest, NullOutPointersReturnZero) {
    // An open session is needed: without one, Check and Check_Buffer return 0 anyway, and a
    // missing null check would go unnoticed.
    const int32_t s = OpenSession("NULLS");
    ASSERT_GT(s, 0);
    uint32_t u = 0;
    fakepl::ClearCalls();
    EXPECT_EQ(0, QX_P2PTunnelAgent_State("NULLS", nullptr));
    EXPECT_EQ(0, QX_P2PTunnelAgent_Check("NULLS", nullptr));
    EXPECT_EQ(0, QX_P2PTunnelAgent_Check_Buffer("NULLS", nullptr, &u));
    EXPECT_EQ(0, QX_P2PTunnelAgent_Check_Buffer("NULLS", &u, nullptr));
    EXPECT_EQ(0, QX_P2PTunnelAgent_GetP2PTunnelServer_Vession("NULLS", nullptr));
    // The null that matters is the second one, the record.
    EXPECT_EQ(0, QX_P2PTunnelAgent_NetworkDetect(nullptr, nullptr, 1));
    EXPECT_TRUE(fakepl::Calls().empty());
    // Stands after the check for no calls, which therefore makes no claim about this function.
    EXPECT_EQ(0, QX_P2PTunnelAgent_Version(nullptr));
}

TEST_F(AgentTest, VersionIsTheSameAfterConnections) {
    ASSERT_EQ(1, ConnectHeld("V"));
    fakepl::SetAPIVersion(0x00000001);
    uint32_t out = 0;
    // The supervisor is already held at the gate, so none of its log lines can fall into this
    // capture.
    StderrCapture err;
    EXPECT_EQ(1, QX_P2PTunnelAgent_Version(&out));
    EXPECT_EQ("PeerLink APIVersion: 0.0.0.1\n", err.Stop());
    // The agent's own version does not follow the transport's, which was just set to 0.0.0.1.
    EXPECT_EQ(0x01010000u, out);
}

}  // namespace
}  // namespace agenttest

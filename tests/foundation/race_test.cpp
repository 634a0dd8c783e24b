// Connect requests that race: the DID check, the free-slot search and the
// claim are one step, and first-time initialisation happens once.
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_fixture.h"

namespace agenttest {
namespace {

using AgentTest = GatedAgentFixture;

using testsupport::Lines;
using testsupport::StderrCapture;

// Runs connect(i) on n threads released together; returns the results.
template <class F>
std::vector<int> Race(int n, F connect) {
    // -1 is neither of the results the tests count (1 and 0), so an entry no thread wrote would
    // show up as a wrong total. The vector has its full size before any thread starts and each
    // thread writes only its own element, so the writes need no lock.
    std::vector<int> results(static_cast<size_t>(n), -1);
    std::latch go(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            // Blocks until all n threads have arrived, so thread start-up time does not spread the
            // calls out.
            go.arrive_and_wait();
            results[static_cast<size_t>(i)] = connect(i);
        });
    }
    // The threads hold references to results, go and connect, so all must finish before this
    // function returns; joining also makes their writes visible here.
    for (auto &t : threads) t.join();
    return results;
}

int Count(const std::vector<int> &v, int x) {
    int n = 0;
    for (int e : v) n += e == x ? 1 : 0;
    return n;
}

int CountLines(const std::string &text, const std::string &line) {
    int n = 0;
    for (const std::string &l : Lines(text)) n += l == line ? 1 : 0;
    return n;
}

// Needs a process in which nothing has initialised yet (ctest runs each
// test in its own process; run by hand after another test it skips).
TEST(RaceFirstUse, RacingFirstRequestsInitialiseOnce) {
    if (gP2PInitialize != 0) GTEST_SKIP() << "needs a process with no connection";
    fakepl::Reset();
    ConnectGate gate;
    gate.Install();
    StderrCapture err;
    const auto results = Race(8, [](int i) {
        const std::string did = "FIRST" + std::to_string(i);
        return QX_P2PTunnelAgent_Connect("u", "p", did.c_str(), "INIT", "", 0, nullptr);
    });
    // Only accepted requests are waited for: a refused one would never reach the gate. The waits
    // come before the capture stops.
    for (int i = 0; i < 8; ++i) {
        if (results[static_cast<size_t>(i)] == 1) {
            EXPECT_TRUE(gate.WaitArrived("FIRST" + std::to_string(i)));
        }
    }
    const std::string text = err.Stop();
    EXPECT_EQ(MAX_P2P_CONN, Count(results, 1));
    EXPECT_EQ(1u, fakepl::CountCalls("PeerLink_Initialize"));
    EXPECT_EQ(1, CountLines(text, "initGlobalData"));
    EXPECT_EQ(1, CountLines(text, "P2P_Initialize"));
    // The eight DIDs differ, so a refusal can only come from a full table: with 4 slots, 8 - 4 = 4
    // such lines.
    EXPECT_EQ(8 - MAX_P2P_CONN, CountLines(text, "P2PConn No Free Index"));
    EndAllConnections(gate);
}

class RaceTest : public AgentTest {};

TEST_F(RaceTest, ManyRequestsForOneDidGiveExactlyOneSuccess) {
    constexpr int kThreads = 16;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StderrCapture err;
        const auto results = Race(kThreads, [](int) {
            return QX_P2PTunnelAgent_Connect("u", "p", "RACE", "", "", 0, nullptr);
        });
        ASSERT_EQ(1, Count(results, 1));
        // Together with the check above, this shows that all 16 calls returned, 1 + 15, and none
        // left its -1.
        ASSERT_EQ(kThreads - 1, Count(results, 0));
        ASSERT_TRUE(gate_.WaitArrived("RACE"));
        EXPECT_EQ(kThreads - 1, CountLines(err.Stop(), "P2PConn exist for: RACE"));
        // The winner must sit in slot 0 and the next free slot be 1; a second claim for the same
        // DID would have taken slot 1 as well.
        EXPECT_EQ(0, getP2PConnExistIndex("RACE"));
        EXPECT_EQ(1, getP2PConnFreeIndex()) << "more than one slot claimed";

        // The next round expects a success for the same DID, so this round's entry must be gone
        // first.
        EndAllConnections(gate_);
        gate_.Clear();
        gate_.Install();
    }
}

TEST_F(RaceTest, RequestsForManyDidsFillEachSlotOnce) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto results = Race(kThreads, [](int i) {
            const std::string did = "M" + std::to_string(i);
            return QX_P2PTunnelAgent_Connect("u", "p", did.c_str(), "", "", 0, nullptr);
        });
        ASSERT_EQ(MAX_P2P_CONN, Count(results, 1));
        // A set keeps one copy of an index, so two winners in one slot leave it smaller than
        // MAX_P2P_CONN. A failed lookup would add -1 as a member, which is why the index is also
        // checked on its own.
        std::set<int> slots;
        for (int i = 0; i < kThreads; ++i) {
            if (results[static_cast<size_t>(i)] != 1) continue;
            const std::string did = "M" + std::to_string(i);
            ASSERT_TRUE(gate_.WaitArrived(did));
            const int index = getP2PConnExistIndex(did.c_str());
            EXPECT_GE(index, 0) << did;
            slots.insert(index);
        }
        EXPECT_EQ(static_cast<size_t>(MAX_P2P_CONN), slots.size()) << "two winners share a slot";

        EndAllConnections(gate_);
        gate_.Clear();
        gate_.Install();
    }
}

}  // namespace
}  // namespace agenttest

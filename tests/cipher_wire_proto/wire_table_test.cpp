// The wire table: the exported operations with their log lines, and the
// holds that keep a socket open while another thread waits on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "P2PTunnel_Common/wire_table_internal.h"
#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"
#include "support/capture.h"

namespace {

// F_GETFD fails on a number that is not an open descriptor. It tells nothing about which socket is
// behind the number, so a closed socket whose number was handed out again reads as open.
bool IsOpen(int fd) {
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

st_SockAddr_In Addr(uint16_t port, const char *ip = "127.0.0.1") {
    st_SockAddr_In a;
    std::memset(&a, 0, sizeof a);
    a.sin_port = qxp::HostToNet16(port);
    qxp::ResolveIPv4(ip, &a.sin_addr);
    return a;
}

class WireTable : public ::testing::Test {
   protected:
    void SetUp() override { std::memset(table, 0, sizeof table); }
    // Cleans up by the descriptors that Sock created and not by what the table lists, because
    // several tests insert made-up numbers such as 100 or 1000. The IsOpen check skips the sockets
    // that the table has closed already.
    void TearDown() override {
        for (int fd : peers) ::close(fd);
        for (int fd : mine)
            if (IsOpen(fd)) ::close(fd);
        qx::WireTableForget(table);
    }
    // A connected socket for an entry's MySkt (the peer end is kept here).
    int Sock() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The newest socket is at mine.back(); the stale-ref test relies on this when it moves a
        // socket to another number.
        mine.push_back(sv[0]);
        peers.push_back(sv[1]);
        return sv[0];
    }
    int32_t Insert(int32_t ch, int32_t my, int32_t remote, uint16_t port = 8080) {
        st_SockAddr_In a = Addr(port);
        return WireInfo_Insert(table, ch, my, remote, &a);
    }
    uint8_t Used(int i) const { return table[i].bUsed; }

    WireInfo table[MAX_WIRE];
    std::vector<int> mine, peers;
};

TEST_F(WireTable, InsertTakesLowestFreeAndFullTableRefusesSilently) {
    testsupport::StderrCapture err;
    std::string expect;
    // The socket numbers are invented, which is fine as long as the entries are neither removed
    // nor cleaned: either would close whatever descriptor of this process has that number.
    for (int i = 0; i < MAX_WIRE; ++i) {
        ASSERT_EQ(Insert(i % 8, 100 + i, 200 + i), i);
        expect += "Tunnel WireMap: " + std::to_string(i) + ". Myskt: " + std::to_string(100 + i) +
                  " <--- Set up ---> Remote: " + std::to_string(200 + i) + "\n";
    }
    // Text() reads what was captured so far and lets the capture run on, so that the refused
    // insert below is covered by it as well.
    EXPECT_EQ(err.Text(), expect);
    EXPECT_EQ(table[7].Channel, 7);
    EXPECT_EQ(table[7].RemoteSkt, 207);
    EXPECT_EQ(qxp::NetToHost16(table[7].Addr.sin_port), 8080);

    WireInfo before[MAX_WIRE];
    std::memcpy(before, table, sizeof table);
    EXPECT_EQ(Insert(1, 300, 400), -1);
    EXPECT_EQ(err.Stop(), expect) << "a refused insert logs nothing";
    EXPECT_EQ(std::memcmp(before, table, sizeof table), 0) << "a refused insert changes nothing";
}

TEST_F(WireTable, FreedEntryIsReusedLowestFirst) {
    int s[5];
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Insert(0, s[i] = Sock(), 70 + i), i);
    testsupport::StderrCapture err;
    testsupport::StdoutCapture out;
    ASSERT_EQ(WireInfo_Remove(table, s[2], -1), 2);
    ASSERT_EQ(WireInfo_Remove(table, -1, 73), 3);
    // Entries 0, 1 and 4 are still in use, so the three inserts get the freed 2 and 3 and then 5,
    // the first index never used.
    EXPECT_EQ(Insert(0, Sock(), 99), 2);
    EXPECT_EQ(Insert(0, Sock(), 98), 3);
    EXPECT_EQ(Insert(0, Sock(), 97), 5);
}

// Remove by either key: the socket is closed, the entry freed with its old
// values kept, two log lines (the second with the keys as passed) and one
// newline on standard output.
TEST_F(WireTable, RemoveByEitherKeyClosesLogsAndWritesOneNewline) {
    struct Case {
        bool byMine;
    };
    for (Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.byMine ? "by MySkt" : "by RemoteSkt");
        std::memset(table, 0, sizeof table);
        int other = Sock(), s = Sock();
        ASSERT_EQ(Insert(2, other, 55), 0);
        ASSERT_EQ(Insert(3, s, 77), 1);
        // -1 stands for the key that is not given. It turns up again in the second log line, which
        // prints the arguments, while the first line prints the values stored in the entry.
        int32_t keyMy = c.byMine ? s : -1, keyRemote = c.byMine ? -1 : 77;

        testsupport::StderrCapture err;
        testsupport::StdoutCapture out;
        EXPECT_EQ(WireInfo_Remove(table, keyMy, keyRemote), 1);
        std::string expect =
            "WireInfo_Remove: 1. Channel= 3, MySkt= " + std::to_string(s) +
            ", RemoteSkt= 77 \nTunnel WireMap: 1. Myskt: " + std::to_string(keyMy) +
            " <--- Closed ---> Remote: " + std::to_string(keyRemote) + "\n\n";
        EXPECT_EQ(err.Stop(), expect);
        EXPECT_EQ(out.Stop(), "\n");
        EXPECT_FALSE(IsOpen(s));
        EXPECT_TRUE(IsOpen(other));
        EXPECT_EQ(Used(1), 0);
        EXPECT_EQ(Used(0), 1);
        EXPECT_EQ(table[1].Channel, 3);
        EXPECT_EQ(table[1].MySkt, s);
        EXPECT_EQ(table[1].RemoteSkt, 77);
    }
}

TEST_F(WireTable, FreedEntryIsNotRemovedAgainButItsPortIsStillFound) {
    int s = Sock();
    ASSERT_EQ(Insert(1, s, 77, 5432), 0);
    {
        testsupport::StderrCapture err;
        testsupport::StdoutCapture out;
        ASSERT_EQ(WireInfo_Remove(table, -1, 77), 0);
    }
    int reused = Sock();  // may well get s's number: must not be touched
    testsupport::StderrCapture err;
    testsupport::StdoutCapture out;
    EXPECT_EQ(WireInfo_Remove(table, -1, 77), -1);
    EXPECT_EQ(WireInfo_Remove(table, s, -1), -1);
    // Unlike removal, the port lookup still matches an entry after it was freed, through the key
    // values left in it. An insert that reuses the entry overwrites them, and a key that matches
    // nothing gives 0.
    EXPECT_EQ(WireInfo_GetAppServerPort(table, -1, 77), 5432);
    EXPECT_EQ(WireInfo_GetAppServerPort(table, s, -1), 5432);
    EXPECT_EQ(WireInfo_GetAppServerPort(table, -1, 78), 0);
    EXPECT_EQ(err.Stop(), "");
    EXPECT_EQ(out.Stop(), "");
    EXPECT_TRUE(IsOpen(reused));
}

TEST_F(WireTable, OnlyTheFirstOfTwoMatchesIsRemoved) {
    int a = Sock(), b = Sock();
    ASSERT_EQ(Insert(0, a, 77), 0);
    ASSERT_EQ(Insert(0, b, 77), 1);
    testsupport::StderrCapture err;
    testsupport::StdoutCapture out;
    EXPECT_EQ(WireInfo_Remove(table, -1, 77), 0);
    EXPECT_FALSE(IsOpen(a));
    EXPECT_TRUE(IsOpen(b));
    EXPECT_EQ(Used(1), 1);
    // Keys matching different entries: the lower index wins.
    int c = Sock();
    // The new wire takes the freed entry 0. In the next call b matches entry 1 by MySkt and 88
    // matches entry 0 by RemoteSkt, so the scan order of the table decides and not the order of
    // the arguments.
    ASSERT_EQ(Insert(0, c, 88), 0);
    EXPECT_EQ(WireInfo_Remove(table, b, 88), 0);
    EXPECT_FALSE(IsOpen(c));
    EXPECT_TRUE(IsOpen(b));
    EXPECT_EQ(out.Stop(), "\n\n");
}

TEST_F(WireTable, CleanClosesPositiveSocketsOnly) {
    int s = Sock();
    // Neither 0 nor -5 counts as a socket to close. Those entries are passed over entirely: they
    // are not logged and they stay in use.
    ASSERT_EQ(Insert(0, 0, 10), 0);
    ASSERT_EQ(Insert(1, s, 11), 1);
    ASSERT_EQ(Insert(2, -5, 12), 2);
    testsupport::StderrCapture err;
    testsupport::StdoutCapture out;
    WireInfo_Clean(table);
    EXPECT_EQ(err.Stop(), "WireInfo_Clean\n\t clean: 1. socket: " + std::to_string(s) + "\n");
    EXPECT_EQ(out.Stop(), "");
    EXPECT_EQ(Used(0), 1);
    EXPECT_EQ(Used(1), 0);
    EXPECT_EQ(Used(2), 1);
    EXPECT_FALSE(IsOpen(s));
}

TEST_F(WireTable, DumpShowsEntriesInUse) {
    st_SockAddr_In a = Addr(8080, "10.1.2.3");
    ASSERT_EQ(WireInfo_Insert(table, 0, 5, 9, &a), 0);
    ASSERT_EQ(Insert(0, 6, 10), 1);
    // Freed by hand because 6 is just a number here: WireInfo_Remove would close the real
    // descriptor 6 of the test process, if there is one.
    table[1].bUsed = 0;  // as if freed
    testsupport::StderrCapture err;
    DumpWireInfo(table);
    EXPECT_EQ(err.Stop(), "0, MySkt= 5, RemoteSkt= 9, Addr= 10.1.2.3:8080\n\n");
}

// ---- holds ---------------------------------------------------------------

// A holder blocked on the socket while another thread removes the wire
// (WireInfo_Remove or WireInfo_Clean): the removal logs and returns at once,
// the holder wakes, and the socket is closed only when it lets go.
TEST_F(WireTable, RemovingAHeldWireDefersTheCloseToTheHolder) {
    for (bool useClean : {false, true}) {
        SCOPED_TRACE(useClean ? "Clean" : "Remove");
        std::memset(table, 0, sizeof table);
        int s = Sock();
        ASSERT_EQ(Insert(4, s, 77), 0);

        // The promises fix the order of the two threads: holding is set once the wire is held, the
        // main thread then removes the wire, woke brings the result of recv, letGo allows the
        // release, and released brings its outcome.
        std::promise<void> holding;
        std::promise<int> woke;
        std::promise<void> letGo;
        std::promise<qx::WireReleased> released;
        std::thread pump([&] {
            qx::WireRef ref;
            if (!qx::WireAcquire(table, 0, &ref)) {
                // If the hold fails, the promises the main thread waits on are still fulfilled, so
                // the test fails on the values instead of hanging.
                holding.set_value();
                woke.set_value(-100);
                released.set_value(qx::WireReleased::Kept);
                return;
            }
            holding.set_value();
            char c;
            // The peer end sends nothing and stays open, so recv can return 0 here only through a
            // shutdown of this end.
            woke.set_value(static_cast<int>(::recv(ref.mySkt, &c, 1, 0)));  // blocks
            letGo.get_future().wait();
            released.set_value(qx::WireRelease(table, ref));
        });
        holding.get_future().wait();
        ASSERT_EQ(qx::WireHolds(table, 0), 1);

        {
            testsupport::StderrCapture err;
            testsupport::StdoutCapture out;
            if (useClean) {
                WireInfo_Clean(table);
                // The line for the socket appears although the descriptor is still open: the log
                // marks the request to close, not the close itself.
                EXPECT_EQ(err.Stop(),
                          "WireInfo_Clean\n\t clean: 0. socket: " + std::to_string(s) + "\n");
                EXPECT_EQ(out.Stop(), "");
            } else {
                EXPECT_EQ(WireInfo_Remove(table, -1, 77), 0);
                EXPECT_NE(
                    err.Stop().find("Tunnel WireMap: 0. Myskt: -1 <--- Closed ---> Remote: 77\n"),
                    std::string::npos);
                EXPECT_EQ(out.Stop(), "\n");
            }
        }
        EXPECT_EQ(woke.get_future().get(), 0) << "the holder is woken by a shutdown";
        // Closing, not closed: invisible to lookups, removals and inserts.
        EXPECT_TRUE(IsOpen(s));
        EXPECT_TRUE(qx::WireIsClosing(table, 0));
        EXPECT_FALSE(qx::WireIsOwnSocket(table, s, nullptr));
        // An entry that is closing takes no further holders, whether asked for by index or by
        // socket number. Otherwise new holds could put off the close again and again.
        qx::WireRef other;
        EXPECT_FALSE(qx::WireAcquire(table, 0, &other));
        EXPECT_FALSE(qx::WireAcquireBySocket(table, s, &other));
        {
            testsupport::StderrCapture err;
            testsupport::StdoutCapture out;
            EXPECT_EQ(WireInfo_Remove(table, s, 77), -1);
            WireInfo_Clean(table);
            // The heading stands alone, as a wire that is already closing is not cleaned a second
            // time.
            EXPECT_EQ(err.Stop(), "WireInfo_Clean\n");
            EXPECT_EQ(out.Stop(), "");
            EXPECT_EQ(Insert(0, 1000, 1001), 1) << "a closing entry is not reused";
        }
        letGo.set_value();
        // The last release does the actual close and frees the entry. ClosedByOther tells the
        // holder that the wire was removed by somebody else while it was held.
        EXPECT_EQ(released.get_future().get(), qx::WireReleased::ClosedByOther);
        pump.join();
        EXPECT_FALSE(IsOpen(s));
        EXPECT_EQ(Used(0), 0);
        EXPECT_FALSE(qx::WireIsClosing(table, 0));
        table[1].bUsed = 0;  // the placeholder entry holds no real socket
    }
}

TEST_F(WireTable, ReleaseOfAnUntouchedWireKeepsIt) {
    int s = Sock();
    ASSERT_EQ(Insert(2, s, 77), 0);
    qx::WireRef ref;
    ASSERT_TRUE(qx::WireAcquire(table, 0, &ref));
    EXPECT_EQ(ref.index, 0);
    EXPECT_EQ(ref.channel, 2);
    EXPECT_EQ(ref.mySkt, s);
    EXPECT_EQ(ref.remoteSkt, 77);
    EXPECT_EQ(qx::WireRelease(table, ref), qx::WireReleased::Kept);
    EXPECT_EQ(qx::WireHolds(table, 0), 0);
    EXPECT_TRUE(IsOpen(s));
    EXPECT_FALSE(qx::WireAcquire(table, 1, &ref)) << "a free entry cannot be held";
    // MAX_WIRE is one past the last index; it is refused like a free entry and not read.
    EXPECT_FALSE(qx::WireAcquire(table, MAX_WIRE, &ref));
}

// The holder's own removal concerns exactly the wire it held: once that wire
// is gone and a newer one took its index and socket number, a stale ref
// removes nothing.
TEST_F(WireTable, RemoveRefNeverRemovesANewerWireWithTheSameSocket) {
    int s = Sock();
    ASSERT_EQ(Insert(1, s, 77), 0);
    qx::WireRef stale;
    ASSERT_TRUE(qx::WireAcquire(table, 0, &stale));
    // The ref stays usable after its release as a record of which wire was held, but it no longer
    // keeps the socket open.
    ASSERT_EQ(qx::WireRelease(table, stale), qx::WireReleased::Kept);
    {
        testsupport::StderrCapture err;
        testsupport::StdoutCapture out;
        ASSERT_EQ(WireInfo_Remove(table, -1, 77), 0);  // the other end closed it
    }
    // A newer wire with the very same socket number in the same entry.
    int n = Sock();
    // The test needs the old number back. If Sock returned another one, dup2 puts the new socket
    // on number s, the spare descriptor is closed, and the list is corrected so that teardown
    // looks after s and not n.
    if (n != s) {
        ASSERT_EQ(::dup2(n, s), s);
        ::close(n);
        mine.back() = s;
    }
    ASSERT_EQ(Insert(1, s, 78), 0);

    testsupport::StderrCapture err;
    testsupport::StdoutCapture out;
    // Both calls have to notice that the entry now belongs to a different wire. Going by index and
    // socket number alone, they would close the newer connection.
    EXPECT_EQ(qx::WireRemoveRef(table, stale), -1);
    EXPECT_EQ(qx::WireRemoveHeld(table, stale), -1);
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(Used(0), 1);
    EXPECT_TRUE(IsOpen(s));

    // The current ref removes it, logged as a removal by MySkt.
    qx::WireRef cur;
    ASSERT_TRUE(qx::WireAcquire(table, 0, &cur));
    // Index and socket number are the same in both refs; gen changes with each wire put into the
    // entry, and so tells them apart.
    EXPECT_NE(cur.gen, stale.gen);
    EXPECT_EQ(qx::WireRemoveHeld(table, cur), 0);
    EXPECT_EQ(err.Stop(), "WireInfo_Remove: 0. Channel= 1, MySkt= " + std::to_string(s) +
                              ", RemoteSkt= 78 \nTunnel WireMap: 0. Myskt: " + std::to_string(s) +
                              " <--- Closed ---> Remote: -1\n\n");
    EXPECT_EQ(out.Stop(), "\n");
    EXPECT_FALSE(IsOpen(s));
    EXPECT_EQ(Used(0), 0);
}

// Two holders (pump and reader): the first one's removal logs and returns
// the index, but the socket stays open until the second lets go.
TEST_F(WireTable, RemovalWhileAnotherHolderHoldsWaitsForIt) {
    int s = Sock();
    ASSERT_EQ(Insert(0, s, 77), 0);
    qx::WireRef pump, reader;
    // Holds are counted, so one wire can have several at once. The two refs are taken by different
    // routes, by index and by socket number, and lead to the same entry.
    ASSERT_TRUE(qx::WireAcquire(table, 0, &pump));
    ASSERT_TRUE(qx::WireAcquireBySocket(table, s, &reader));
    testsupport::StderrCapture err;
    testsupport::StdoutCapture out;
    // WireRemoveHeld also gives back the hold of pump, so the one release by reader below is
    // enough to close the socket. A ref passed to it must not be released afterwards.
    EXPECT_EQ(qx::WireRemoveHeld(table, pump), 0);
    EXPECT_EQ(out.Stop(), "\n");
    EXPECT_TRUE(IsOpen(s));
    // A closing entry still counts as used, which keeps an insert from taking it before the last
    // holder is done.
    EXPECT_EQ(Used(0), 1);
    EXPECT_EQ(qx::WireRelease(table, reader), qx::WireReleased::ClosedByOther);
    EXPECT_FALSE(IsOpen(s));
    EXPECT_EQ(Used(0), 0);
    // The same through WireRemoveRef of a released ref while another holds.
    int t = Sock();
    ASSERT_EQ(Insert(0, t, 79), 0);
    ASSERT_TRUE(qx::WireAcquire(table, 0, &pump));
    ASSERT_EQ(qx::WireRelease(table, pump), qx::WireReleased::Kept);
    ASSERT_TRUE(qx::WireAcquireBySocket(table, t, &reader));
    // Here pump holds nothing any more, and its ref still names the current wire. WireRemoveRef
    // therefore starts the removal without giving back a hold, and the one of reader remains.
    EXPECT_EQ(qx::WireRemoveRef(table, pump), 0);
    EXPECT_TRUE(IsOpen(t));
    EXPECT_EQ(qx::WireRelease(table, reader), qx::WireReleased::ClosedByOther);
    EXPECT_FALSE(IsOpen(t));
}

TEST_F(WireTable, IsOwnSocketMatchesOnlyLiveMySkt) {
    int s = Sock(), freed = Sock();
    ASSERT_EQ(Insert(6, s, 77), 0);
    ASSERT_EQ(Insert(2, freed, 78), 1);
    {
        testsupport::StderrCapture err;
        testsupport::StdoutCapture out;
        ASSERT_EQ(WireInfo_Remove(table, freed, -1), 1);
    }
    // Starts at -1, which is no channel number, so that the 6 below must have been written by the
    // call.
    int32_t ch = -1;
    EXPECT_TRUE(qx::WireIsOwnSocket(table, s, &ch));
    EXPECT_EQ(ch, 6);
    EXPECT_FALSE(qx::WireIsOwnSocket(table, 77, nullptr)) << "a remote number is not ours";
    EXPECT_FALSE(qx::WireIsOwnSocket(table, freed, nullptr)) << "a freed entry is not ours";
}

// Inserters, removers, a pump-like holder and a supervisor-like Clean at
// once; run under ThreadSanitizer. While a hold is on, the socket is open.
TEST_F(WireTable, ConcurrentUseKeepsHeldSocketsOpen) {
    testsupport::StderrCapture err;
    testsupport::StdoutCapture out;
    constexpr int kRounds = 200;
    std::atomic<bool> done{false};
    std::atomic<int> closedUnderHold{0};

    auto worker = [&](int id) {
        for (int r = 0; r < kRounds; ++r) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) continue;
            // The remote numbers never repeat: worker 1 uses 100000 to 100199, worker 2 starts at
            // 200000. A removal by remote thus hits the worker's own wire or none at all.
            int32_t remote = id * 100000 + r;
            int idx = WireInfo_Insert(table, id, sv[0], remote, nullptr);
            // A successful insert hands sv[0] over to the table, which closes it on removal. On a
            // refused one, with the table full, it still belongs to the worker. Removal results
            // are ignored because pump or cleaner may have come first.
            if (idx < 0)
                ::close(sv[0]);
            else if (r % 2 == 0)
                WireInfo_Remove(table, -1, remote);
            else
                WireInfo_Remove(table, sv[0], -1);
            ::close(sv[1]);
        }
    };
    std::thread pump([&] {
        while (!done.load()) {
            for (int i = 0; i < MAX_WIRE; ++i) {
                qx::WireRef ref;
                if (!qx::WireAcquire(table, i, &ref)) continue;
                // With a timeout of 0 poll only takes a look and does not wait. POLLNVAL means
                // that the number is not an open descriptor, which must not happen during a hold.
                pollfd p{ref.mySkt, POLLIN, 0};
                if (::poll(&p, 1, 0) == 1 && (p.revents & POLLNVAL)) closedUnderHold++;
                // Either branch gives the hold back exactly once. About one wire in seven is
                // removed by its holder, for example remote 100002, so that this path too runs
                // against the workers and the cleaner.
                if (ref.remoteSkt % 7 == 0)
                    qx::WireRemoveHeld(table, ref);
                else
                    qx::WireRelease(table, ref);
            }
        }
    });
    std::thread cleaner([&] {
        while (!done.load()) {
            WireInfo_Clean(table);
            (void)WireInfo_GetAppServerPort(table, -1, 12345);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int id = 1; id <= 3; ++id) workers.emplace_back(worker, id);
    for (auto &t : workers) t.join();
    // The helpers stop only after the workers have finished, so inserts and removals have company
    // to the end. Once both are joined no hold is left, and the final Clean can close directly
    // what remains.
    done = true;
    pump.join();
    cleaner.join();
    WireInfo_Clean(table);
    // The captures end before the checks because gtest reports failures on standard output, where
    // they would otherwise be swallowed.
    err.Stop();
    out.Stop();

    EXPECT_EQ(closedUnderHold.load(), 0);
    // A hold count above 0 would mean a path that took a hold and never gave it back; such an
    // entry could not finish closing.
    for (int i = 0; i < MAX_WIRE; ++i) {
        EXPECT_EQ(Used(i), 0) << i;
        EXPECT_EQ(qx::WireHolds(table, i), 0) << i;
    }
}

}  // namespace

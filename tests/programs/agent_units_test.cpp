// The agent program's own rules without processes: which library log lines
// it reads as events, how a status line is fitted to a width, the hints it
// draws from the init text, and its log file's bound on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent_log.h"
#include "agent_status.h"

namespace {

using qxcli::LogEvent;

TEST(AgentLogLines, EventsFromTheLibrarysFixedTexts) {
    struct Case {
        const char *line;
        LogEvent::Kind kind;
        int port, channel;
    };
    const Case cases[] = {
        {"Listen local prot OK: 28080", LogEvent::Listening, 28080, -1},
        {"CMD_WIRE_OPEN_RESP - appServerPort= 80. CH= 3", LogEvent::OpenRefused, 80, 3},
        // An open that worked, and a close, name the port too: no refusal.
        {"CMD_WIRE_OPEN_RESP - P2PTunnelServer connect to Application Server Port OK: 80",
         LogEvent::None, 0, -1},
        {"CMD_WIRE_CLOSE - appServerPort= 80. CH= 3", LogEvent::None, 0, -1},
        {"CMD_WIRE_OPEN_RESP - appServerPort= 80.", LogEvent::None, 0, -1},
        {"PeerLink: device X: no key pinned for it", LogEvent::Notice, 0, -1},
        {"thread_P2P_Connect exit", LogEvent::ConnectExit, 0, -1},
        {"thread_P2P_Connect exit for some other reason", LogEvent::None, 0, -1},
        {"PortMap-01: 28080 <---> 80 ", LogEvent::None, 0, -1},
        // A tunnel thread that ended on a transport error (the code is checked below).
        {"Process_CMD: P2P_Check_Buffer Error! channel= 0. ret= -12. ", LogEvent::TunnelLost, 0,
         -1},
        {"thread_TCP_DATA_Read Exit for P2P_Write error: Session= 1025. Channel= 1. ret= -13",
         LogEvent::TunnelLost, 0, -1},
        {"Process_CMD: return for read Wrong Data format! channel= 2", LogEvent::None, 0, -1},
    };
    for (const Case &c : cases) {
        std::string last;
        LogEvent ev = qxcli::ClassifyLogLine(c.line, &last);
        EXPECT_EQ(ev.kind, c.kind) << c.line;
        if (c.kind == LogEvent::None) continue;
        EXPECT_EQ(ev.port, c.port) << c.line;
        EXPECT_EQ(ev.channel, c.channel) << c.line;
    }
    std::string last;
    EXPECT_EQ(
        qxcli::ClassifyLogLine("Process_CMD: My_Read header Error! channel= 1. ret= -12. ", &last)
            .code,
        -12);
}

TEST(AgentLogLines, ListenFailureCarriesTheReasonOfTheLineBefore) {
    std::string last;
    EXPECT_EQ(
        qxcli::ClassifyLogLine("bind failed! errno = 98 (Address already in use)", &last).kind,
        LogEvent::None);
    LogEvent ev = qxcli::ClassifyLogLine("Setup_TCP_ListenPort failed: 28080", &last);
    EXPECT_EQ(ev.kind, LogEvent::ListenFailed);
    EXPECT_EQ(ev.port, 28080);
    EXPECT_EQ(ev.text, "address in use");
    // The reason is used once: a later failure without its own line has none.
    EXPECT_EQ(qxcli::ClassifyLogLine("Setup_TCP_ListenPort failed: 28081", &last).text, "");
    qxcli::ClassifyLogLine("Listen local prot failed: 28082. errno = 13 (Permission denied)",
                           &last);
    EXPECT_EQ(qxcli::ClassifyLogLine("Setup_TCP_ListenPort failed: 28082", &last).text,
              "permission denied");
}

qxcli::StatusParts Parts() {
    qxcli::StatusParts p;
    p.head = "UXDEV-01: connected, session 7, up 0:01:02";
    p.maps = {"28080->80 (2 refused)", "28081->22", "28082->443", "28083->5900"};
    p.notes = {"28081: cannot listen: address in use, retrying",
               "2 connections refused by the device: not allowed or nothing listening there; see "
               "its log"};
    p.shortNotes = {"28081: cannot listen", "2 refused by the device"};
    p.tail = "server 1.1.0.0, path direct";
    return p;
}

TEST(AgentStatusLine, ShortensInOrderAndNeverPassesTheWidth) {
    const qxcli::StatusParts p = Parts();
    const std::string full = qxcli::RenderStatus(p, 0);
    EXPECT_NE(full.find("; server 1.1.0.0, path direct"), std::string::npos) << full;
    EXPECT_EQ(qxcli::RenderStatus(p, full.size()), full);
    // The details go first, then the notes shorten, then the mappings.
    std::string s = qxcli::RenderStatus(p, full.size() - 1);
    EXPECT_EQ(s.find("server"), std::string::npos) << s;
    EXPECT_NE(s.find("address in use"), std::string::npos) << s;
    qxcli::StatusParts shortOnly = p;
    shortOnly.notes = p.shortNotes;
    shortOnly.tail.clear();
    const std::string allMaps = qxcli::RenderStatus(shortOnly, 0);
    EXPECT_EQ(qxcli::RenderStatus(p, allMaps.size()), allMaps);
    s = qxcli::RenderStatus(p, allMaps.size() - 1);
    EXPECT_NE(s.find("28082->443 +1 more; 28081: cannot listen"), std::string::npos) << s;
    s = qxcli::RenderStatus(p, p.head.size() + 59);
    EXPECT_EQ(s, p.head + ", 4 mappings; 28081: cannot listen; 2 refused by the device") << s;
    // No room for the mapping count: the problems stay.
    s = qxcli::RenderStatus(p, p.head.size() + 58);
    EXPECT_EQ(s, p.head + "; 28081: cannot listen; 2 refused by the device") << s;
    for (size_t w = 1; w <= full.size(); ++w) {
        s = qxcli::RenderStatus(p, w);
        EXPECT_LE(s.size(), w);
        if (w >= p.head.size()) {
            EXPECT_EQ(s.compare(0, p.head.size(), p.head), 0) << s;
        } else if (w >= 30) {  // the head's middle goes; the device and the uptime stay
            EXPECT_TRUE(s.starts_with("UXDEV-01: ") && s.ends_with("up 0:01:02")) << s;
        }
    }
}

class InitHints : public ::testing::Test {
   protected:
    void SetUp() override {
        // One folder per test and process: ctest runs the tests at once.
        dir_ = std::filesystem::temp_directory_path() /
               ("agent_hints_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "devices")
            << "# devices\nidentity /x/agent.pem\nturn t1:3478\nturn_credentials /x/turn.cred\n"
            << "CAMERA-7 10.0.0.7:32100 FP\nUXDEV-01 10.0.0.1:32100 FP\n"
            << "GATE p2p FP\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(InitHints, AddressAndKnownDevices) {
    const std::string init = "peer=UXDEV-02@127.0.0.1:28100#FP;dir=" + (dir_ / "devices").string();
    EXPECT_EQ(qxcli::DeviceAddress(init, "UXDEV-02"), "127.0.0.1:28100");
    EXPECT_EQ(qxcli::DeviceAddress(init, "UXDEV-01"), "10.0.0.1:32100");
    EXPECT_EQ(qxcli::DeviceAddress(init, "GATE"), "p2p");
    EXPECT_EQ(qxcli::DeviceAddress(init, "identity"), "");
    EXPECT_EQ(qxcli::UnknownDeviceText(init, "UXDEV-O1"),
              "unknown device UXDEV-O1 (the init text and " + (dir_ / "devices").string() +
                  " know UXDEV-01, UXDEV-02, CAMERA-7 and 1 more)");
    EXPECT_EQ(qxcli::UnknownDeviceText("peer=UXDEV-01@h:1#FP", "UXDEV-O1"),
              "unknown device UXDEV-O1 (the init text knows UXDEV-01)");
    EXPECT_EQ(qxcli::UnknownDeviceText("tls=off", "X"),
              "unknown device X (the init text name no device)");
}

TEST_F(InitHints, BrokerCredentialsOfTheDirectoryElseOfTheInitText) {
    const std::string dir = (dir_ / "devices").string();
    EXPECT_EQ(qxcli::BrokerCredentialsFile("broker_credentials=/i.cred;dir=" + dir), "/i.cred");
    std::ofstream(dir, std::ios::app) << "broker_credentials /d1.cred\n"
                                      << "broker_credentials /d2.cred  # the last wins\n";
    EXPECT_EQ(qxcli::BrokerCredentialsFile("broker_credentials=/i.cred;dir=" + dir), "/d2.cred");
    EXPECT_EQ(qxcli::BrokerCredentialsFile("tls=off"), "");
}

TEST_F(InitHints, LogFileKeepsOneOlderFileAndNoMore) {
    qxcli::LogFile f;
    std::string err;
    const std::string path = (dir_ / "sub" / "agent.log").string();
    ASSERT_TRUE(f.Open(path, &err)) << err;
    const std::string line(1000, 'x');
    for (uint64_t n = 0; n < 2 * qxcli::LogFile::kRotateBytes / 1000 + 10; ++n) f.Write("T", line);
    EXPECT_TRUE(std::filesystem::exists(path + ".1"));
    EXPECT_FALSE(std::filesystem::exists(path + ".2"));
    EXPECT_LE(std::filesystem::file_size(path + ".1"), qxcli::LogFile::kRotateBytes + 1002);
    EXPECT_LE(std::filesystem::file_size(path), qxcli::LogFile::kRotateBytes + 1002);
    std::ifstream in(path + ".1");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "T " + line);
}

}  // namespace

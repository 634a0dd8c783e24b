// The texts of the status line: how one line is put together from its
// parts and fitted to the terminal, and the hints the program gives from
// the init text (where a device is, which devices it knows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxcli {

// One device's status, in the order that matters to a person: what it is
// doing, its mappings, what is wrong with them, then the details.
struct StatusParts {
    std::string head;                     // "DID: connected, session 3, up 0:01:02"
    std::vector<std::string> maps;        // "28080->80", "28081->22 (2 refused)"
    std::vector<std::string> notes;       // problems, in full
    std::vector<std::string> shortNotes;  // the same problems, short (same count)
    std::string tail;                     // details: "server 1.1.0.0, path direct"
};

// The line, at most `width` characters when width > 0 (0: no limit). When
// it is too wide the details go first, then the notes shorten, then the
// mapping list ("28080->80 +3 more", "4 mappings", none), and only then is
// the line cut: at its end, or in the middle of a head that is wider than
// the line itself (its end, "retrying in 2 s", stays).
std::string RenderStatus(const StatusParts &p, size_t width);

// Words for the code a broken link left: "device closed the session".
std::string LinkLostText(int32_t code);

// "3 s", "2 min 5 s", "1 h 4 min".
std::string AgoText(uint64_t ms);

// From the init text (its peer= entries, then the dir= file): the address
// the transport uses for did ("HOST:PORT", "p2p", or empty when unknown).
std::string DeviceAddress(const std::string &init, const std::string &did);

// "unknown device UXDEV-O1 (the init text knows UXDEV-01)": the devices the
// init text and its directory know, the most alike first.
std::string UnknownDeviceText(const std::string &init, const std::string &did);

// The broker credentials file a connect by DID uses: the directory's last
// broker_credentials line, else the init text's broker_credentials=; empty
// when neither names one.
std::string BrokerCredentialsFile(const std::string &init);

}  // namespace qxcli

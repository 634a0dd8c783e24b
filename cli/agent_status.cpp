#include "agent_status.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "PeerLink_API.h"

namespace qxcli {

namespace {

std::string Join(const std::vector<std::string> &v, const char *sep) {
    std::string s;
    for (const std::string &x : v) {
        if (!s.empty()) s += sep;
        s += x;
    }
    return s;
}

std::string Compose(const std::string &head, const std::string &maps,
                    const std::vector<std::string> &notes, const std::string &tail) {
    std::string s = head;
    if (!maps.empty()) s += ", " + maps;
    for (const std::string &n : notes) s += "; " + n;
    if (!tail.empty()) s += "; " + tail;
    return s;
}

// The first k mappings and how many are left out.
std::string SomeMaps(const std::vector<std::string> &maps, size_t k) {
    if (k >= maps.size()) return Join(maps, " ");
    std::vector<std::string> first(maps.begin(), maps.begin() + static_cast<long>(k));
    std::string more = std::to_string(maps.size() - k) + (k == 0 ? " mappings" : " more");
    return k == 0 ? more : Join(first, " ") + " +" + more;
}

// The init text's KEY=VALUE items, in order.
std::vector<std::string> InitItems(const std::string &init) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= init.size()) {
        size_t semi = init.find(';', pos);
        if (semi == std::string::npos) semi = init.size();
        out.push_back(init.substr(pos, semi - pos));
        pos = semi + 1;
    }
    return out;
}

struct Entry {
    std::string did, addr;
};

// The init text's own entries, then the directory's lines.
std::vector<Entry> KnownEntries(const std::string &init, std::string *dirFile) {
    std::vector<Entry> out;
    std::string dir;
    for (const std::string &item : InitItems(init)) {
        if (item.rfind("peer=", 0) == 0) {
            std::string v = item.substr(5);
            size_t at = v.find('@');
            if (at == std::string::npos) continue;
            std::string addr = v.substr(at + 1);
            addr = addr.substr(0, addr.find('#'));
            out.push_back({v.substr(0, at), addr});
        } else if (item.rfind("dir=", 0) == 0) {
            dir = item.substr(4);
        }
    }
    if (dirFile != nullptr) *dirFile = dir;
    if (dir.empty()) return out;
    std::ifstream in(dir);
    std::string line;
    static const char *const kWords[] = {"identity",           "broker_url", "broker_ca",
                                         "broker_credentials", "stun",       "turn",
                                         "turn_credentials"};
    for (int n = 0; n < 10000 && std::getline(in, line); ++n) {
        line = line.substr(0, line.find('#'));
        std::istringstream ls(line);
        std::string d, hp;
        if (!(ls >> d >> hp)) continue;
        if (std::find(std::begin(kWords), std::end(kWords), d) != std::end(kWords)) continue;
        out.push_back({d, hp});
    }
    return out;
}

size_t EditDistance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string RenderStatus(const StatusParts &p, size_t width) {
    std::string full = Compose(p.head, Join(p.maps, " "), p.notes, p.tail);
    if (width == 0 || full.size() <= width) return full;
    // Without the details, then with short notes, then fewer mappings.
    std::string s = Compose(p.head, Join(p.maps, " "), p.notes, "");
    if (s.size() <= width) return s;
    const std::vector<std::string> &notes =
        p.shortNotes.size() == p.notes.size() ? p.shortNotes : p.notes;
    for (size_t k = p.maps.size() + 1; k-- > 0;) {
        s = Compose(p.head, SomeMaps(p.maps, k), notes, "");
        if (s.size() <= width) return s;
    }
    // What is wrong matters more than how many mappings there are.
    s = Compose(p.head, "", notes, "");
    if (p.head.size() <= width) return s.substr(0, width);
    // A head too long for the line keeps its end (a retry's wait, an
    // uptime) and loses its middle.
    const size_t keep = std::min<size_t>(24, width / 2);
    if (width < keep + 8) return p.head.substr(0, width);
    return p.head.substr(0, width - keep - 3) + "..." + p.head.substr(p.head.size() - keep);
}

std::string LinkLostText(int32_t code) {
    switch (code) {
        case PEERLINK_ERR_FINAL:
            return "device closed the session";
        case PEERLINK_ERR_LINK_TIMEOUT:
            return "device fell silent (link time-out)";
        case PEERLINK_ERR_LINK_RESET:
            return "link reset";
        case 0:
            return "the tunnel stopped";
        default:
            return PeerLink_ErrorText(code);
    }
}

std::string AgoText(uint64_t ms) {
    uint64_t s = ms / 1000;
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string((s / 60) % 60) + " min";
}

std::string DeviceAddress(const std::string &init, const std::string &did) {
    for (const Entry &e : KnownEntries(init, nullptr))
        if (e.did == did) return e.addr;
    return "";
}

std::string UnknownDeviceText(const std::string &init, const std::string &did) {
    std::string dir;
    std::vector<Entry> known = KnownEntries(init, &dir);
    std::string where = dir.empty() ? "the init text" : "the init text and " + dir;
    if (known.empty()) return "unknown device " + did + " (" + where + " name no device)";
    std::stable_sort(known.begin(), known.end(), [&](const Entry &a, const Entry &b) {
        return EditDistance(a.did, did) < EditDistance(b.did, did);
    });
    std::vector<std::string> names;
    for (size_t i = 0; i < known.size() && i < 3; ++i) names.push_back(known[i].did);
    std::string list = Join(names, ", ");
    if (known.size() > 3) list += " and " + std::to_string(known.size() - 3) + " more";
    return "unknown device " + did + " (" + where + (dir.empty() ? " knows " : " know ") + list +
           ")";
}

std::string BrokerCredentialsFile(const std::string &init) {
    std::string dir, file;
    for (const std::string &item : InitItems(init)) {
        if (item.rfind("dir=", 0) == 0) dir = item.substr(4);
        if (item.rfind("broker_credentials=", 0) == 0) file = item.substr(19);
    }
    if (dir.empty()) return file;
    std::ifstream in(dir);
    std::string line;
    for (int n = 0; n < 10000 && std::getline(in, line); ++n) {
        std::istringstream ls(line.substr(0, line.find('#')));
        std::string key, value;
        if (ls >> key >> value && key == "broker_credentials") file = value;
    }
    return file;
}

}  // namespace qxcli

// Runs a fuzz target's seeds and every file of the regression directories
// given on the command line through it, once each, as a normal test. A
// crash, a sanitizer report or a trap fails the test.
//   regress_<target> [--write-seeds DIR] [DIR|FILE]...
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

int RunFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return 0;
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    return 1;
}

int RunPath(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return RunFile(path);
    int n = 0;
    DIR *d = ::opendir(path.c_str());
    if (d == nullptr) return 0;
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(path + "/" + e->d_name);
    }
    ::closedir(d);
    for (const auto &p : names) n += RunFile(p);
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> seeds;
    QxFuzzSeeds(&seeds);
    if (argc >= 3 && std::strcmp(argv[1], "--write-seeds") == 0) {
        ::mkdir(argv[2], 0755);
        for (size_t i = 0; i < seeds.size(); ++i) {
            std::string p = std::string(argv[2]) + "/seed" + std::to_string(i);
            std::ofstream(p, std::ios::binary)
                .write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
        }
        std::printf("%zu seeds written to %s\n", seeds.size(), argv[2]);
        return 0;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    for (const auto &s : seeds)
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    int files = 0;
    for (int i = 1; i < argc; ++i) files += RunPath(argv[i]);
    std::printf("ran %zu seeds and %d regression inputs: no finding\n", seeds.size(), files);
    return 0;
}

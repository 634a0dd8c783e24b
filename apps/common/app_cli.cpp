#include "app_cli.h"

#include <CLI/CLI.hpp>

namespace qxapp {

namespace {

bool StartsWith(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The option a conversion or validation failure is about, told by where
// CLI11 puts its name: "NAME: ...", "Could not convert: NAME = ..." or
// "... is not an allowed value for NAME". Null when none matches.
const CLI::Option *FailedOption(const CLI::App &app, const std::string &what) {
    for (const CLI::Option *o : app.get_options()) {
        const std::string name = o->get_name();
        if (name.empty()) continue;
        if (StartsWith(what, name + ":") || StartsWith(what, "Could not convert: " + name + " =") ||
            EndsWith(what, " for " + name))
            return o;
    }
    return nullptr;
}

}  // namespace

std::string SecretOptionText(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        const std::string name = a.substr(0, a.find('='));
        const char *file = nullptr, *env = nullptr;
        if (name == "--password" || name == "--pass" || name == "--passwd") {
            file = "--password-file";
            env = "QX_PASSWORD";
        } else if (name == "--aes-key" || name == "--aeskey" || name == "--key") {
            file = "--aes-key-file";
            env = "QX_AESKEY";
        } else {
            continue;
        }
        return name +
               " is not taken: a secret on the command line is visible to every local user; "
               "use " +
               file + " FILE (mode 600) or the environment variable " + env;
    }
    return "";
}

std::string ExtraArgumentText(const std::vector<std::string> &remaining) {
    bool options = true;  // until "--"
    for (const std::string &x : remaining) {
        if (options && x == "--") {
            options = false;
            continue;
        }
        if (options && x.size() > 2 && StartsWith(x, "--"))
            return "unknown option " + x.substr(0, x.find('='));
        // "-pVALUE" is one letter and its value run together.
        if (options && x.size() > 1 && x[0] == '-' && x[1] != '=')
            return "unknown option " + x.substr(0, 2);
        return "an argument that belongs to no option (options take one value each)";
    }
    return "";
}

std::string ParseErrorText(const CLI::App &app, const CLI::ParseError &e) {
    const std::string what = e.what();
    // Made of option names and counts only.
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr ||
        dynamic_cast<const CLI::RequiredError *>(&e) != nullptr ||
        dynamic_cast<const CLI::RequiresError *>(&e) != nullptr ||
        dynamic_cast<const CLI::ExcludesError *>(&e) != nullptr)
        return what;
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr)
        return "an argument that belongs to no option (options take one value each)";
    if (dynamic_cast<const CLI::ConversionError *>(&e) != nullptr ||
        dynamic_cast<const CLI::ValidationError *>(&e) != nullptr) {
        if (const CLI::Option *o = FailedOption(app, what)) {
            if (o->get_expected_max() == 0) return o->get_name() + " is a flag: it takes no value";
            return o->get_name() + ": the value given is not valid for it";
        }
    }
    return "the command line could not be read";
}

}  // namespace qxapp

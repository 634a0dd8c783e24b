// Command-line mistakes as both programs tell them, without repeating what
// was typed: a value on the command line may be a secret put there by
// mistake (a misspelt --password, the password itself as a stray word), and
// an error message ends up on terminals, in logs and in bug reports. So a
// message names options, never the values around them; CLI11's own texts
// are passed on only when they are made of option names and counts alone.
//
// The programs parse with allow_extras(): what CLI11 does not take is told
// by ExtraArgumentText, not by CLI11's "not expected" error (which lists the
// arguments as given).
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace qxapp {

// The message for the first option in argv that would carry a secret
// (--password, --pass, --passwd, --aes-key, --aeskey, --key; alone or as
// NAME=VALUE), naming the option and what to use instead; empty when argv
// holds none. Nothing after "--" is an option.
std::string SecretOptionText(int argc, char **argv);

// The message for what app.remaining() holds after a parse with
// allow_extras() (empty when nothing remains): "unknown option NAME" with
// the name alone (no "=VALUE", one letter of a single-dash word), or "an
// argument that belongs to no option".
std::string ExtraArgumentText(const std::vector<std::string> &remaining);

// The message for a parse failure of app that may be printed: CLI11's text
// when it holds option names and counts only (a value missing, given too
// often, a required option absent), otherwise one that names the option
// (when it can be told) and not the value.
std::string ParseErrorText(const CLI::App &app, const CLI::ParseError &e);

}  // namespace qxapp

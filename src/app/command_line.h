// The bridge's command line: the settings it gives, or the usage text. Pure functions; any
// thread.
#ifndef BRIDGE_APP_COMMAND_LINE_H_
#define BRIDGE_APP_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge_settings.h"


namespace bridge {

// The settings given by the arguments after the program's name, each one word. Words that
// start with "--" are options and are taken out first (the table in command_line.cc; each one
// listed in helpText). Of the rest, 3 give opqPort, oneBotUrl and botQq with the default
// webAddress, 4 or 5 also webAddress (a fifth is ignored). Without --message-format,
// messageFormat is kArray when oneBotUrl equals kHostedServiceAddress byte for byte, else
// kString.
//
// Another count: nullopt with `*problem` left empty, meaning "print the usage". A value that
// cannot be used gives nullopt with `*problem` (when given) set to one line that names the
// option or argument and what it allows: an unknown option, a number out of its range, a
// --message-format other than string or array, an access token outside RFC 6750's characters
// (the line never holds the token), an OPQ_PORT outside 1..65535, an ONEBOT_WS_URL that is no
// ws:// or wss:// address, a BOT_QQ (or --sign-in-group) that is no QQ number. A bad option
// outweighs a wrong count; the three arguments are judged only when the count is right. opqPort
// comes back without leading zeros.
//
// With "--config FILE" (or --config=FILE) the settings come from that TOML file
// (config/bridge_config.h), `environmentToken` (OPQBRIDGE_ACCESS_TOKEN) its default token, and
// the other options override it; positional arguments are then refused. Each problem of the
// file is one line of `*problem`, the lines separated by "\n".
std::optional<BridgeSettings> settingsFromArguments(const std::vector<std::string>& arguments,
                                                    std::string* problem = nullptr,
                                                    std::string_view environmentToken = {});
// The same for every account: one for the command line's form and a file without [[account]]
// tables, else one per table in their order, each with namesAccount set when there are several.
// The options apply to every account. Never an empty vector.
std::optional<std::vector<BridgeSettings>> accountSettingsFromArguments(
    const std::vector<std::string>& arguments, std::string* problem = nullptr,
    std::string_view environmentToken = {});

// The FILE of "--config FILE" or "--config=FILE" ("" when the word after it is missing);
// nullopt without --config.
std::optional<std::string> configFileOf(const std::vector<std::string>& arguments);
// True when the arguments hold "--check": print the configuration in effect and exit.
bool asksForCheck(const std::vector<std::string>& arguments);

// The usage text as local text, "[自进程名]" replaced by programFileName (a UTF-8 file name),
// ending with one CR LF; consoleLog adds the second.
std::string usageText(std::string_view programFileName);

// The bridge's version, raised with each release.
inline constexpr std::string_view kBridgeVersion = "1.0.0";

// True when the arguments ask for the help text ("--help") or the version ("--version"); the
// bridge then prints it and exits without connecting.
bool asksForHelp(const std::vector<std::string>& arguments);
bool asksForVersion(const std::vector<std::string>& arguments);

// The usage text followed by every option with its default (local text), for --help; ends like
// usageText.
std::string helpText(std::string_view programFileName);

// "opqbridge 1.0.0" (programFileName and kBridgeVersion), for --version.
std::string versionText(std::string_view programFileName);

// The file name (no directory) of the running executable; argv0's last component when the
// executable cannot be read.
std::string programFileName(const char* argv0);

}  // namespace bridge

#endif  // BRIDGE_APP_COMMAND_LINE_H_

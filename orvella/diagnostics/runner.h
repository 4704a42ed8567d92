#pragma once

// What the checks read from the system: the output of a command run with a time limit, and
// small configuration files. Commands are argument lists started without a shell.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvella/base/clock.h"

namespace orvella::diagnostics {

// The time limit of every command that states none.
inline constexpr Seconds COMMAND_LIMIT{8.0};
// More output than any firewall listing gives; a command that writes more is treated as failed.
inline constexpr std::size_t MAX_COMMAND_OUTPUT = std::size_t{4} << 20;
inline constexpr std::size_t MAX_CONFIG_FILE = std::size_t{1} << 20;

// argv[0] is the executable's full path (no search path is used), the rest its arguments.
using Command = std::vector<std::string>;

// Runs `command` with the C locale, standard input and error on the null device, and returns
// its standard output with surrounding white space removed, whatever its exit status. Empty
// text for any failure: it could not start, wrote too much, or did not finish within `limit`
// (it is killed then). Blocks for at most about `limit`.
std::string run_command(const Command& command, Seconds limit = COMMAND_LIMIT);

// The whole file as text; nullopt when it is missing, unreadable or larger than
// MAX_CONFIG_FILE.
std::optional<std::string> read_config_file(const std::string& path);

// The seams through which the checks reach the system; tests play recorded outputs and files.
using CommandRunner = std::function<std::string(const Command&, Seconds limit)>;
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// Lines of a command's output or a file, without their line breaks (LF or CR LF) and without a
// leading UTF-8 byte-order mark.
std::vector<std::string_view> split_lines(std::string_view text);

// White space (space, tab, CR, LF, VT, FF) removed from both ends.
std::string trim(std::string_view text);

// The parts with `sep` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace orvella::diagnostics

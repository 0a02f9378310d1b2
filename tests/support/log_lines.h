#pragma once
// Reading the JSON Lines logs under ~/.tessaroke/logs.

#include <compare>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace tessaroke::testing {

struct LogLine {
    std::string level;
    std::string message;
    auto operator<=>(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* out) { *out << line.level << " " << line.message; }

// ~/.tessaroke/logs/<name>.log of `home`.
std::filesystem::path log_file(const std::filesystem::path& home, const std::string& name);
// Level and message of each line of a log file, oldest first; none when it is missing.
std::vector<LogLine> log_lines(const std::filesystem::path& file);
// Only the messages.
std::vector<std::string> log_messages(const std::filesystem::path& file);

}  // namespace tessaroke::testing

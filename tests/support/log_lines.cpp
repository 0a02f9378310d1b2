/*
 * Locates a log file under a given home and reads it back as one JSON object per line, each call
 * starting again from the top of the file.
 */
#include "support/log_lines.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace tessaroke::testing {

std::filesystem::path log_file(const std::filesystem::path& home, const std::string& name) {
    return home / ".tessaroke" / "logs" / (name + ".log");
}

std::vector<LogLine> log_lines(const std::filesystem::path& file) {
    std::vector<LogLine> lines;
    std::ifstream in(file);
    for (std::string text; std::getline(in, text);) {
        // A line that isn't JSON, or lacks a string level or message, throws here instead of being
        // skipped.
        const auto line = nlohmann::json::parse(text);
        lines.push_back({line.at("level").get<std::string>(), line.at("message").get<std::string>()});
    }
    return lines;
}

std::vector<std::string> log_messages(const std::filesystem::path& file) {
    std::vector<std::string> messages;
    for (auto& line : log_lines(file)) {
        messages.push_back(std::move(line.message));
    }
    return messages;
}

}  // namespace tessaroke::testing

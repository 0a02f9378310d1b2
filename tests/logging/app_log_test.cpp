// The application log is set up once per process, so this one test owns its whole story.
#include "logging/log_reader.h"
#include "logging/logging.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "common/time.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::logging {
namespace {

using testing::TempHome;
using testing::read_file;

TEST(ApplicationLog, SetUpOnceWritesTheLayoutItsReaderParses) {
    {
        // No logs folder can be made: an error, and the one-time set-up is still to come.
        const testing::ScopedEnv home("HOME", "/proc/no-such-home");
        EXPECT_FALSE(init_logging());
    }

    // Before set-up no record is written at any level; after it, from the default level on.
    for (const Level level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
        EXPECT_FALSE(app_log_enabled(level));
    }
    TempHome home;
    ::unsetenv("NO_COLOR");
    ::unsetenv("TESSAROKE_LOG");
    ASSERT_TRUE(init_logging());
    EXPECT_TRUE(init_logging());  // later calls do nothing
    const struct {
        Level level;
        bool enabled;
    } levels[] = {{Level::trace, false}, {Level::debug, false}, {Level::info, true}, {Level::warn, true},
                  {Level::error, true}};
    for (const auto& [level, enabled] : levels) {
        EXPECT_EQ(app_log_enabled(level), enabled) << static_cast<int>(level);
    }

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(log_provider_event("cursor", "WARN", "Watcher started"));
    ASSERT_TRUE(log_provider_event("cursor", "warn", "Lower-case level"));
    ASSERT_TRUE(log_provider_event("cursor", "DEBUG", "Filtered out"));
    app_info("tessaroke::database", "Plain record", {{"error", "disk \"full\""}, {"total", 3}});
    // Outside text in a message (an update event's, say) cannot forge a line or steer a terminal.
    using namespace std::string_view_literals;
    app_warn("tessaroke::updater", "Update failed\n2025-01-02T03:04:05.123456Z  INFO forged\r\x1b[2J\0end \xff"sv);
    {
        // Without a logs folder a provider line is written nowhere, not even mirrored.
        const testing::ScopedEnv nowhere("HOME", "/proc/no-such-home");
        EXPECT_FALSE(log_provider_event("cursor", "ERROR", "Nowhere to go"));
    }
    const std::string console = ::testing::internal::GetCapturedStdout();
    flush_app_log();

    const std::string file = read_file(home.logs() / "app.log");
    const auto lines = common::split_lines(file);
    ASSERT_EQ(lines.size(), 4u) << file;
    // "2025-01-02T03:04:05.123456Z", then the record.
    auto record = [](std::string_view line) {
        constexpr std::size_t kTime = 27;
        EXPECT_TRUE(line.size() > kTime && line[19] == '.' && line[kTime - 1] == 'Z' &&
                    common::parse_rfc3339_millis(line.substr(0, kTime)))
            << line;
        return std::string(line.substr(std::min(kTime, line.size())));
    };
    EXPECT_EQ(record(lines[0]), R"(  WARN tessaroke::logging: Watcher started provider="cursor")");
    EXPECT_EQ(record(lines[1]), R"(  INFO tessaroke::logging: Lower-case level provider="cursor")");
    EXPECT_EQ(record(lines[2]), R"(  INFO tessaroke::database: Plain record error="disk \"full\"" total=3)");
    EXPECT_EQ(record(lines[3]),
              R"(  WARN tessaroke::updater: Update failed\n2025-01-02T03:04:05.123456Z  INFO forged\r\u{1b}[2J\0end \xFF)");
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << "no colour in the file";
    EXPECT_EQ(file.find('\r'), std::string::npos);
    EXPECT_EQ(file.find('\0'), std::string::npos);

    // Captured, the console is no terminal: plain text even while NO_COLOR is unset.
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << "no colour on a console that is not a terminal";
    EXPECT_NE(console.find("Watcher started provider=\"cursor\""), std::string::npos) << console;
    EXPECT_EQ(console.find("tessaroke::logging"), std::string::npos) << "no target on the console";
    EXPECT_EQ(console.find("Filtered out"), std::string::npos);
    EXPECT_EQ(console.find("Nowhere to go"), std::string::npos);

    auto entries = read_provider_logs("app");
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 4u);
    EXPECT_EQ((*entries)[0].level, "WARN");
    EXPECT_EQ((*entries)[0].message.find('\n'), std::string::npos);
    EXPECT_EQ((*entries)[1].provider, "app");
    EXPECT_EQ((*entries)[1].level, "INFO");
    EXPECT_EQ((*entries)[1].message, "Plain record error=\"disk \\\"full\\\"\" total=3");
    EXPECT_EQ((*entries)[2].provider, "cursor");
    EXPECT_EQ((*entries)[2].level, "INFO");
    EXPECT_EQ((*entries)[2].message, "Lower-case level");
    EXPECT_EQ((*entries)[3].provider, "cursor");
    EXPECT_EQ((*entries)[3].level, "WARN");
    EXPECT_EQ((*entries)[3].message, "Watcher started");
    EXPECT_EQ((*entries)[3].timestamp, std::string(lines[0].substr(0, lines[0].find(' '))));
}

}  // namespace
}  // namespace tessaroke::logging

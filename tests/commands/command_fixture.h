#pragma once
// A temporary home for command tests: HOME and the XDG folders point into it, the database
// layer is opened on a freshly migrated file there, an application whose window "main" records
// the events it is sent holds the application state, and bodies are run with a Call built here.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/app_state.h"
#include "commands/call.h"
#include "commands/dispatch.h"
#include "database/connection.h"
#include "database/migrations.h"
#include "events/bus.h"
#include "shell/plugins/sql/migrate.h"
#include "sqlite/sqlite.h"
#include "support/database_support.h"
#include "support/test_app.h"
#include "upload_queue/upload_queue.h"

namespace tessaroke::commands::test {

using Json = nlohmann::ordered_json;

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using tessaroke::testing::migrated_template;

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        database::reset_for_tests();
        char pattern[] = "/tmp/tessaroke-cmd-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        home_ = made;
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const char* value = std::getenv(name);
            saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);

        shell::Builder builder;
        app_ = std::make_unique<shell::App>(builder.build(tessaroke::testing::test_context()));
        window_ = std::make_shared<tessaroke::testing::RecordingWindow>("main");
        app_->add_window(window_);

        // The queue's processor is not started here; the tests that upload start it.
        queue_ = std::make_shared<upload_queue::UploadQueue>();
        auto bus = events::bus::EventBus::create(64);
        ASSERT_TRUE(bus.has_value()) << bus.error();
        state_ = std::make_shared<AppState>(AppState{std::make_shared<WatcherRegistry>(), queue_, std::move(*bus)});
        app_->handle().manage(state_);
    }

    void TearDown() override {
        // The application holds the last share of the queue: releasing it stops a processor.
        own_.reset();
        state_.reset();
        queue_.reset();
        app_.reset();
        database::reset_for_tests();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
        for (const auto& [name, value] : saved_env_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

    // The database layer on a migrated file in the home, and a connection of the test's own.
    void open_database() {
        auto path = database::database_path();
        ASSERT_TRUE(path.has_value()) << path.error();
        std::filesystem::create_directories(path->parent_path());
        std::filesystem::copy_file(migrated_template(), *path, std::filesystem::copy_options::overwrite_existing);
        auto opened = database::init_database();
        ASSERT_TRUE(opened.has_value()) << opened.error();
        auto own = database::Connection::open(*path);
        ASSERT_TRUE(own.has_value()) << own.error();
        own_ = std::make_unique<database::Connection>(std::move(*own));
        ASSERT_TRUE(own_->execute_batch("PRAGMA synchronous = OFF").has_value());
    }

    // Runs a body as the dispatcher would, with `args` as the argument object.
    CommandResult run(CommandBody body, const std::string& name, Json args = Json::object()) const {
        shell::Invocation invocation;
        invocation.command = name;
        invocation.args = std::move(args);
        const shell::AppHandle handle = app_->handle();
        return body(Call(handle, invocation));
    }

    // The first column of each row as text ("NULL" for null), read on the test's own connection.
    std::vector<std::string> query(const std::string& sql) const { return tessaroke::testing::column(*own_, sql); }

    void execute(const std::string& sql) const {
        auto done = own_->execute_batch(sql);
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    // The messages of a provider log, oldest first.
    std::vector<std::string> log_messages(const std::string& log_name) const {
        std::vector<std::string> messages;
        std::ifstream in(home_ / ".tessaroke/logs" / (log_name + ".log"));
        for (std::string line; std::getline(in, line);) {
            messages.push_back(nlohmann::json::parse(line).at("message").get<std::string>());
        }
        return messages;
    }

    std::filesystem::path home_;
    std::unique_ptr<shell::App> app_;
    std::shared_ptr<tessaroke::testing::RecordingWindow> window_;
    std::shared_ptr<upload_queue::UploadQueue> queue_;
    std::shared_ptr<AppState> state_;
    std::unique_ptr<database::Connection> own_;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace tessaroke::commands::test

#pragma once
// A temporary home for command tests: HOME and the XDG folders point into it, the database
// layer is opened on a freshly migrated file there, an application whose window "main" records
// the events it is sent holds the application state, and bodies are run with a Call built here.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/app_state.h"
#include "commands/call.h"
#include "commands/dispatch.h"
#include "database/connection.h"
#include "database/migrations.h"
#include "database/sessions.h"
#include "events/bus.h"
#include "shell/plugins/sql/migrate.h"
#include "sqlite/sqlite.h"
#include "support/database_support.h"
#include "support/files.h"
#include "support/log_lines.h"
#include "support/temp_home.h"
#include "support/test_app.h"
#include "upload_queue/upload_queue.h"

namespace tessaroke::commands::test {

using Json = nlohmann::ordered_json;

using tessaroke::testing::migrated_template;
using tessaroke::testing::read_file;
using tessaroke::testing::write_file;

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        database::reset_for_tests();
        home_ = temp_home_.emplace().root();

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
        temp_home_.reset();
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

    // The same, with the reply read back as the page reads it: a reply sent as raw JSON text
    // becomes the values that text holds.
    CommandResult run_read(CommandBody body, const std::string& name, Json args = Json::object()) const {
        auto reply = run(body, name, std::move(args));
        if (!reply) {
            return reply;
        }
        return Json::parse(shell::reply_text(*reply));
    }

    // The first column of each row as text ("NULL" for null), read on the test's own connection.
    std::vector<std::string> query(const std::string& sql) const { return tessaroke::testing::column(*own_, sql); }

    void execute(const std::string& sql) const {
        auto done = own_->execute_batch(sql);
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    // A finished session row of one minute; its row id ("" when the insert failed, which fails the test).
    std::string add_session(const std::string& session_id, const std::string& provider = "claude-code") {
        const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));
        auto id = database::insert_session({.provider = provider,
                                            .project_name = "demo",
                                            .session_id = session_id,
                                            .file_name = session_id + ".jsonl",
                                            .file_path = (home_ / (session_id + ".jsonl")).string(),
                                            .file_size = 42,
                                            .session_start_time = start,
                                            .session_end_time = start + std::chrono::minutes(1),
                                            .duration_ms = 60000});
        EXPECT_TRUE(id.has_value()) << id.error();
        return id.value_or("");
    }

    // The messages of a provider log, oldest first.
    std::vector<std::string> log_messages(const std::string& log_name) const {
        return tessaroke::testing::log_messages(tessaroke::testing::log_file(home_, log_name));
    }

    std::filesystem::path home_;
    std::unique_ptr<shell::App> app_;
    std::shared_ptr<tessaroke::testing::RecordingWindow> window_;
    std::shared_ptr<upload_queue::UploadQueue> queue_;
    std::shared_ptr<AppState> state_;
    std::unique_ptr<database::Connection> own_;

private:
    std::optional<tessaroke::testing::TempHome> temp_home_;
};

}  // namespace tessaroke::commands::test

/*
 * Builds the surroundings the upload code needs before each test and takes them down afterwards.
 * Two connections share one database file: the back end's, used by the code under test, and own_,
 * through which tests prepare and inspect rows. add_session writes a transcript and its row and
 * remembers the row's id, which tests put into their upload items. Requests are recorded by
 * service_, and log lines land in a file below home_.
 */
#pragma once
// A temporary home with a migrated database, the back end's connection on it, a window that
// records events, and a stand-in of the remote service.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/provider_config.h"
#include "database/connection.h"
#include "database/migrations.h"
#include "database/sessions.h"
#include "shell/plugins/sql/migrate.h"
#include "sqlite/sqlite.h"
#include "support/database_support.h"
#include "support/remote_service.h"
#include "support/temp_home.h"
#include "support/test_app.h"
#include "upload_queue/upload_queue.h"

namespace tessaroke::upload_queue::test {

// Tests search logs, bodies and error texts for this value to show that the key does not leak, so
// it must be a text that could not turn up there by chance.
inline constexpr const char* kApiKey = "secret-key-7f3a";

class UploadTest : public ::testing::Test {
protected:
    // The order matters: the temporary home exists before the database path is asked for, own_ has
    // the migrated schema in place before the back end opens the file, and service_ must be there
    // before signed_in is called. A fatal failure here skips the test body, but TearDown still
    // runs.
    void SetUp() override {
        database::reset_for_tests();
        home_ = temp_home_.emplace().root();

        auto path = database::database_path();
        ASSERT_TRUE(path.has_value()) << path.error();
        own_ = std::make_unique<database::Connection>(tessaroke::testing::migrated(*path));
        auto opened = database::init_database();
        ASSERT_TRUE(opened.has_value()) << opened.error();

        shell::Builder builder;
        app_ = std::make_unique<shell::App>(builder.build(tessaroke::testing::test_context()));
        window_ = std::make_shared<tessaroke::testing::RecordingWindow>("main");
        app_->add_window(window_);
        service_ = std::make_unique<tessaroke::testing::RemoteService>();
    }

    // The database is let go before temp_home_, which holds its file and therefore comes last. If
    // SetUp stopped early some of these are still empty, and resetting them does nothing.
    void TearDown() override {
        service_.reset();
        database::reset_for_tests();
        own_.reset();
        app_.reset();
        temp_home_.reset();
    }

    // Gives a new copy on each call, so a test can clear or replace one setting without affecting
    // later calls.
    config::TessarokeConfig signed_in() const {
        config::TessarokeConfig config;
        config.api_key = kApiKey;
        config.server_url = service_->url();
        config.tenant_id = "tenant-1";
        return config;
    }

    // A fatal assertion leaves only this method, not the test that called it; the same holds for
    // execute.
    static void set_sync_mode(const std::string& provider, const std::string& mode) {
        config::ProviderConfig provider_config;
        provider_config.enabled = true;
        provider_config.sync_mode = mode;
        auto saved = config::save_provider_config(provider, provider_config);
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }

    // A transcript in the canonical cache, and its finished session row.
    std::filesystem::path add_session(const std::string& session_id, const std::string& content,
                                      const std::optional<std::string>& cwd = std::nullopt) {
        const auto path = home_ / ".tessaroke/sessions/claude-code/demo" / (session_id + ".jsonl");
        std::filesystem::create_directories(path.parent_path());
        // Binary mode writes the bytes unchanged, and the unnamed stream closes at the end of the
        // statement, so the file is complete and matches file_size before the row is inserted.
        std::ofstream(path, std::ios::binary) << content;
        const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));
        auto id = database::insert_session({.provider = "claude-code",
                                            .project_name = "demo",
                                            .session_id = session_id,
                                            .file_name = session_id + ".jsonl",
                                            .file_path = path.string(),
                                            .file_size = static_cast<std::int64_t>(content.size()),
                                            .session_start_time = start,
                                            .session_end_time = start + std::chrono::minutes(5),
                                            .duration_ms = 300000,
                                            .cwd = cwd,
                                            .git_branch = "main",
                                            .first_commit_hash = "abc123",
                                            .latest_commit_hash = "def456"});
        // Not fatal, because the method returns a value; a failed insert leaves an empty id
        // behind.
        EXPECT_TRUE(id.has_value()) << id.error();
        row_ids_[session_id] = id.value_or("");
        return path;
    }

    // An unknown session gives an empty id. The lookup adds that entry to the map, so the method
    // cannot be const.
    std::string row_id(const std::string& session_id) { return row_ids_[session_id]; }

    // The first column of each row, "NULL" for null, read on a connection of the test's own.
    std::vector<std::string> query(const std::string& sql) const { return tessaroke::testing::column(*own_, sql); }

    void execute(const std::string& sql) const {
        auto done = own_->execute_batch(sql);
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    // Gives an empty text when the log does not exist yet. Otherwise it holds everything logged in
    // the test so far, not just the last call.
    std::string upload_log() const {
        std::ifstream file(home_ / ".tessaroke/logs/upload-queue.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::vector<std::pair<std::string, std::string>> events() const { return window_->events(); }

    std::filesystem::path home_;
    std::unique_ptr<database::Connection> own_;
    std::unique_ptr<shell::App> app_;
    std::shared_ptr<tessaroke::testing::RecordingWindow> window_;
    std::unique_ptr<tessaroke::testing::RemoteService> service_;
    std::map<std::string, std::string> row_ids_;

private:
    std::optional<tessaroke::testing::TempHome> temp_home_;
};

}  // namespace tessaroke::upload_queue::test

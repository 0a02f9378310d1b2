#pragma once
// A temporary home with a migrated tessaroke.db, the back end's connection opened on it and an
// application whose one window records the events it is sent.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/connection.h"
#include "database/migrations.h"
#include "database/raw_sql.h"
#include "shell/plugins/sql/migrate.h"
#include "sqlite/sqlite.h"
#include "support/database_support.h"
#include "support/temp_home.h"
#include "support/test_app.h"

namespace tessaroke::database::test {

using tessaroke::testing::column;
using tessaroke::testing::migrated;
using tessaroke::testing::migrated_template;
using tessaroke::testing::TempHome;

// The database layer opened on a freshly migrated file, with a recording window.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_for_tests();
        home_ = std::make_unique<TempHome>();
        auto path = database_path();
        ASSERT_TRUE(path.has_value());
        path_ = *path;
        std::filesystem::create_directories(path_.parent_path());
        std::filesystem::copy_file(migrated_template(), path_);
        auto opened = init_database();
        ASSERT_TRUE(opened.has_value()) << opened.error();
        // No disk flushes for a throwaway file; the tests are about content, not durability.
        (void)with_connection_mut([](Connection& db) { return db.execute_batch("PRAGMA synchronous = OFF"); });
        shell::Builder builder;
        app_ = std::make_unique<shell::App>(builder.build(tessaroke::testing::test_context()));
        window_ = std::make_shared<tessaroke::testing::RecordingWindow>("main");
        app_->add_window(window_);
        set_app_handle(app_->handle());
        auto own = Connection::open(path_);
        ASSERT_TRUE(own.has_value());
        own_ = std::make_unique<Connection>(std::move(*own));
    }
    void TearDown() override {
        reset_for_tests();
        own_.reset();
        app_.reset();
        home_.reset();
    }

    // Events sent since the previous call, as "name payload" lines.
    std::vector<std::string> take_events() {
        const auto events = window_->events();
        std::vector<std::string> fresh;
        for (std::size_t i = consumed_; i < events.size(); ++i) {
            fresh.push_back(events[i].first + " " + events[i].second);
        }
        consumed_ = events.size();
        return fresh;
    }

    std::vector<std::string> query(const std::string& sql) { return column(*own_, sql); }

    std::unique_ptr<TempHome> home_;
    std::filesystem::path path_;
    std::unique_ptr<shell::App> app_;
    std::shared_ptr<tessaroke::testing::RecordingWindow> window_;
    std::unique_ptr<Connection> own_;

private:
    std::size_t consumed_ = 0;
};

}  // namespace tessaroke::database::test

/*
 * Builds a temporary home with Codex rollouts in it for tests, and gives the paths and expected
 * texts that belong to it. Constructing a FixtureHome copies the fixture tree with its
 * placeholders filled, and the path methods then derive their results from that same root. Golden
 * texts go through the same filling, so they can be compared with output that names real paths.
 * ForkPair makes its rollouts as strings instead, and leaves writing them to the caller.
 */
#pragma once
// The Codex fixture home (tests/fixtures/codex/home), installed into a temporary home with its
// placeholders filled in: @CWD@ is ~/work/shop (the project "shop"), @OTHER@ ~/work/other,
// @HOME@ the home itself.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/files.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace tessaroke::providers::codex::test {

using tessaroke::testing::eventually;
using tessaroke::testing::LogLine;
using tessaroke::testing::read_file;
using tessaroke::testing::TempHome;
using tessaroke::testing::write_file;

inline const std::filesystem::path kFixtures = std::filesystem::path(TESSAROKE_FIXTURES) / "codex";

// This id is also spelled out in main_rollout(), and the next one in fork_rollout(), so a changed
// id has to change there too.
inline constexpr std::string_view kMain = "0199a1b2-3c4d-7e5f-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view kFork = "019cbb10-0a0b-7c0d-8e0f-101112131415";
inline constexpr std::string_view kArchived = "0199aaaa-1111-7222-8333-444455556666";
inline constexpr std::string_view kOther = "0199bbbb-1111-7222-8333-444455556666";

// Searching goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, since an empty string is
// found at every position.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class FixtureHome {
public:
    FixtureHome() {
        // The two work folders are made here so that they exist whether or not the fixture tree
        // has them.
        std::filesystem::create_directories(shop());
        std::filesystem::create_directories(other());
        const auto source = kFixtures / "home";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
            const auto target = home_.root() / std::filesystem::relative(entry.path(), source);
            if (entry.is_directory()) {
                // The iterator gives a folder before its contents, so the target folder is there
                // when its files are written.
                std::filesystem::create_directories(target);
            } else {
                write_file(target, filled(read_file(entry.path())));
            }
        }
    }

    const std::filesystem::path& root() const { return home_.root(); }
    std::filesystem::path codex() const { return home_.root() / ".codex"; }
    std::filesystem::path shop() const { return home_.root() / "work" / "shop"; }
    std::filesystem::path other() const { return home_.root() / "work" / "other"; }
    std::filesystem::path main_rollout() const {
        return codex() / "sessions/2025/10/02/rollout-2025-10-02T09-14-03-0199a1b2-3c4d-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
    }
    std::filesystem::path fork_rollout() const {
        return codex() / "sessions/2026/03/05/rollout-2026-03-05T11-00-00-019cbb10-0a0b-7c0d-8e0f-101112131415.jsonl";
    }
    // Where the canonical file of a session of `project` goes.
    std::filesystem::path canonical(std::string_view session_id, const std::string& project = "shop") const {
        // `project` is a single folder name; the default is the last part of shop().
        return home_.root() / ".tessaroke" / "sessions" / "codex" / project / (std::string(session_id) + ".jsonl");
    }
    std::string golden(std::string_view session_id) const {
        return filled(read_file(kFixtures / "golden" / (std::string(session_id) + ".jsonl")));
    }
    // The passes run one after the other over the whole text. With a home of /tmp/h, "@CWD@/a"
    // becomes "/tmp/h/work/shop/a".
    std::string filled(std::string text) const {
        text = replace_all(std::move(text), "@CWD@", shop().string());
        text = replace_all(std::move(text), "@OTHER@", other().string());
        return replace_all(std::move(text), "@HOME@", home_.root().string());
    }

private:
    TempHome home_;
};

// A parent session and a fork of it prompted at once (its own prompt lands in the burst of its
// copy of the parent), so only the parent's rollout tells the fork's own prompt from the copy.
struct ForkPair {
    std::string parent_id = "0199c0c0-1111-7222-8333-444455556666";
    std::string fork_id = "0199c0c0-2222-7222-8333-444455556666";
    // Members are initialised in the order they are declared, so the ids must stay above the names
    // built from them.
    std::string parent_name = "rollout-2025-12-01T10-00-00-" + parent_id + ".jsonl";
    std::string fork_name = "rollout-2025-12-02T10-00-00-" + fork_id + ".jsonl";

    // An empty `forked_from` leaves the field out altogether. The values go in unescaped, so they
    // must not hold quotes or backslashes.
    static std::string meta(const std::string& stamp, const std::string& id, const std::string& cwd,
                            const std::string& forked_from = "") {
        return R"({"timestamp":")" + stamp + R"(","type":"session_meta","payload":{"id":")" + id +
               (forked_from.empty() ? "" : R"(","forked_from_id":")" + forked_from) +
               R"(","timestamp":"2025-12-01T10:00:00.000Z","cwd":")" + cwd + R"(","originator":"codex_cli_rs"}})" "\n";
    }
    static std::string prompt(const std::string& stamp, const std::string& text) {
        return R"({"timestamp":")" + stamp +
               R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
               text + R"("}]}})" "\n";
    }
    std::string parent(const std::string& cwd) const {
        return meta("2025-12-01T10:00:00.000Z", parent_id, cwd) + prompt("2025-12-01T10:00:01.000Z", "parent prompt");
    }
    std::string fork(const std::string& cwd) const {
        // The fork's own meta line comes first and names the parent. The copied meta and prompt
        // follow 1 ms later, and the fork's own prompt 1 ms after those.
        return meta("2025-12-02T10:00:00.000Z", fork_id, cwd, parent_id) +
               meta("2025-12-02T10:00:00.001Z", parent_id, cwd) + prompt("2025-12-02T10:00:00.001Z", "parent prompt") +
               prompt("2025-12-02T10:00:00.002Z", "own prompt");
    }
};

// The lines of ~/.tessaroke/logs/codex.log under `home` whose message starts with `prefix`.
inline std::vector<LogLine> codex_log(const std::filesystem::path& home, std::string_view prefix = "") {
    std::vector<LogLine> found;
    for (auto& line : tessaroke::testing::log_lines(tessaroke::testing::log_file(home, "codex"))) {
        // An empty prefix matches any message, so the default returns the whole log in its order.
        if (line.message.starts_with(prefix)) {
            found.push_back(std::move(line));
        }
    }
    return found;
}

}  // namespace tessaroke::providers::codex::test

/*
 * Checks how OpenCode's JSONL entries become canonical lines, and that the entries themselves read
 * back as written. A line is parsed into an entry whose content items are told apart by their
 * members, then turned into a canonical line with a mapped type, a role and a uuid made unique by
 * a UniqueIds object that lives through the whole conversion. The same result is reached from a
 * text, from a list of entries or through a stream that takes entries one by one and puts its file
 * in place on commit. The stream tests compare the last two byte for byte.
 */
#include "providers/opencode/converter.h"

#include <algorithm>
#include <map>
#include <ranges>
#include <set>

#include <gtest/gtest.h>

#include "common/json.h"
#include "providers/opencode/jsonl.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::providers::opencode {
namespace {

using namespace parser;

// content is raw JSON, and extra goes in after the message object with its own leading comma. The
// role follows from the type: both tool types get the role tool, and for the others role and type
// are the same word.
std::string entry_line(const std::string& content, const std::string& type = "assistant",
                       const std::string& extra = R"(,"uuid":"msg_1")") {
    return R"({"sessionId":"s1","timestamp":"2024-01-01T00:00:00+00:00","type":")" + type +
           R"(","message":{"role":")" + (type == "tool_use" || type == "tool_result" ? "tool" : type) +
           R"(","content":)" + content + "}" + extra + "}";
}

// The canonical content and role of a one-line conversion.
nlohmann::json converted(const std::string& line) {
    auto text = converter::convert_opencode_jsonl_to_canonical(line);
    EXPECT_TRUE(text.has_value()) << text.error();
    // After a failed conversion the failure is on record and the caller gets an empty object
    // instead.
    auto value = tessaroke::common::parse_strict(text.value_or("{}"));
    return value.value_or(nlohmann::json::object());
}

TEST(OpenCodeConverter, ContentOfEachItemKind) {
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    };
    // A single text, or no item at all, gives a plain string; anything else gives a list of
    // blocks. A file or a patch becomes a text block but stays in a list even when alone. An empty
    // tool result is dropped, which leaves the empty string. A null is_error is left out of the
    // block, while true is kept.
    const Case cases[] = {
        {"no items", "[]", R"("")"},
        {"one text is a plain string", R"([{"type":"text","text":"hi"}])", R"("hi")"},
        {"text beside another item is a block", R"([{"type":"text","text":"hi"},{"type":"thinking","thinking":"t"}])",
         R"([{"text":"hi","type":"text"},{"thinking":"t","type":"thinking"}])"},
        {"file alone is a block list", R"([{"type":"file","filename":"a.png","mime":"image/png","url":"u1"}])",
         R"([{"text":"[File: a.png (image/png)] URL: u1","type":"text"}])"},
        {"patch", R"([{"type":"patch","files":["docs/a.md","docs/b.md"],"hash":"abc"}])",
         R"([{"text":"[Patch: 2 files, hash: abc] Files: docs/a.md, docs/b.md","type":"text"}])"},
        {"patch without files", R"([{"type":"patch","files":[],"hash":"abc"}])",
         R"([{"text":"[Patch: 0 files, hash: abc] Files: ","type":"text"}])"},
        {"empty result is left out", R"([{"type":"tool_result","tool_use_id":"c","content":"","is_error":null}])", R"("")"},
        {"result without a flag", R"([{"type":"tool_result","tool_use_id":"c","content":"ok","is_error":null}])",
         R"([{"content":"ok","tool_use_id":"c","type":"tool_result"}])"},
        {"failed result", R"([{"type":"tool_result","tool_use_id":"c","content":"File not found","is_error":true}])",
         R"([{"content":"File not found","is_error":true,"tool_use_id":"c","type":"tool_result"}])"},
    };
    for (const auto& c : cases) {
        // dump() writes object keys in sorted order, so the expected texts have text before type,
        // whatever order the members were set in.
        EXPECT_EQ(converted(entry_line(c.content))["message"]["content"].dump(), c.expected) << c.name;
    }
}

TEST(OpenCodeConverter, TypesRolesAndMetadata) {
    struct Case {
        const char* type;
        const char* canonical_type;
        const char* role;
    };
    // A tool call becomes an assistant line and keeps the role tool, while a tool result becomes a
    // user line and its role changes to user as well.
    for (const Case& c : {Case{"user", "user", "user"}, Case{"assistant", "assistant", "assistant"},
                          Case{"tool_use", "assistant", "tool"}, Case{"tool_result", "user", "user"},
                          Case{"system", "meta", "system"}}) {
        const auto line = converted(entry_line(R"([{"type":"text","text":"x"}])", c.type));
        EXPECT_EQ(line["type"], c.canonical_type) << c.type;
        EXPECT_EQ(line["message"]["role"], c.role) << c.type;
        // The source type is kept here because the canonical one no longer tells a tool call from
        // an assistant's text.
        EXPECT_EQ(line["providerMetadata"].dump(), std::string(R"({"opencode_type":")") + c.type + "\"}");
        EXPECT_EQ(line["userType"], "external");
        EXPECT_EQ(line["provider"], "opencode");
        // An entry without a folder gives no cwd member, rather than a null one.
        EXPECT_FALSE(line.contains("cwd"));
    }
}

TEST(OpenCodeConverter, UuidsAreRecordIdsMadeUniqueInLineOrder) {
    // The second m becomes m-1. The third line asks for m-1 itself, finds it taken and becomes
    // m-1-1. The last two have no uuid, so session id and timestamp are joined to make one, and
    // the second of them gets -1.
    const std::string text = entry_line("[]", "assistant", R"(,"uuid":"m")") + "\n" +
                             entry_line("[]", "assistant", R"(,"uuid":"m")") + "\n" +
                             entry_line("[]", "assistant", R"(,"uuid":"m-1")") + "\n" +
                             entry_line("[]", "assistant", "") + "\n" + entry_line("[]", "assistant", "");
    auto canonical = converter::convert_opencode_jsonl_to_canonical(text);
    ASSERT_TRUE(canonical.has_value()) << canonical.error();
    std::vector<std::string> uuids;
    for (const auto line : std::views::split(*canonical, '\n')) {
        // The canonical text does not end in a line break; one would make an empty last piece
        // here, which does not parse.
        uuids.push_back(tessaroke::common::parse_strict(std::string_view(line.begin(), line.end()))->at("uuid"));
    }
    EXPECT_EQ(uuids, (std::vector<std::string>{"m", "m-1", "m-1-1", "s1-2024-01-01T00:00:00+00:00",
                                               "s1-2024-01-01T00:00:00+00:00-1"}));
}

// Ids are told apart by all their bytes, however many are held: the same as a set of them.
TEST(OpenCodeConverter, UniqueIdsOfManyLines) {
    struct Case {
        const char* name;
        std::vector<std::string> wanted;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 5000; ++i) {
        // With 5000 takes over 1700 ids, the first 1600 ids come three times and the last 100
        // twice.
        many.push_back("prt_" + std::to_string(i % 1700));  // each met about three times
    }
    const Case cases[] = {
        {"prefixes and the empty id", {"", "a", "ab", "", "a", "a-1", "ab-1", "ab", "a-1"}},
        {"same length, other bytes", {"msg_a", "msg_b", "msg_a", "msg_b", "msg_a-1"}},
        {"enough to grow the table many times", many},
    };
    for (const auto& c : cases) {
        converter::UniqueIds ids;
        std::set<std::string> used;
        std::map<std::string, int> next;
        for (const auto& wanted : c.wanted) {
            std::string expected = wanted;
            // A plain model of the rule to compare with. For the later "ab" in the first case, ab
            // is taken, ab-1 was asked for by name before it, and ab-2 is free. The counter is
            // kept per wanted id, so a further take goes on from the last number tried.
            for (int& n = next[wanted]; !used.insert(expected).second;) {
                expected = wanted + "-" + std::to_string(++n);
            }
            EXPECT_EQ(ids.take(wanted), expected) << c.name;
        }
    }
}

TEST(OpenCodeConverter, LinesAndFailures) {
    const std::string good = entry_line(R"([{"type":"text","text":"x"}])");
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> error;  // none: succeeds
        std::size_t lines = 0;
    };
    const Case cases[] = {
        {"empty", "", std::nullopt, 0},
        {"blank lines only", " \t\n\n", std::nullopt, 0},
        {"bad line numbered after blanks", good + "\n\n{", "Failed to parse OpenCode JSONL line 2"},
        {"the same with CRLF", good + "\r\n\r\n{", "Failed to parse OpenCode JSONL line 2"},
        {"leading spaces and a final line break", "  " + good + "\n", std::nullopt, 1},
        {"item of no kind", entry_line(R"([{"type":"text"}])"), "Failed to parse OpenCode JSONL line 0"},
        {"content missing", R"({"sessionId":"s","timestamp":"t","type":"user","message":{"role":"user"}})",
         "Failed to parse OpenCode JSONL line 0"},
    };
    for (const auto& c : cases) {
        auto result = converter::convert_opencode_jsonl_to_canonical(c.input);
        if (c.error) {
            // A conversion that succeeds where it should not counts as an empty message, so the
            // comparison fails under the name of its case.
            EXPECT_EQ(result.has_value() ? "" : result.error(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
        // Breaks stand between lines and not after the last, so n lines have n - 1 of them; the
        // empty text needs its own branch or it would count as one.
        EXPECT_EQ(result->empty() ? 0 : std::ranges::count(*result, '\n') + 1, static_cast<long>(c.lines)) << c.name;
    }
}

// The file a stream writes holds what the whole conversion gives, in the place it gives.
TEST(OpenCodeConverter, StreamWritesTheWholeConversion) {
    const tessaroke::testing::TempHome home;
    // Lines share the id msg_1 unless told otherwise, so from the second line on they need a
    // suffix: msg_1-1, then msg_1-2.
    const auto line = [](std::optional<std::string> cwd, std::string text, std::string uuid = "msg_1") {
        return OpenCodeJsonLEntry{"ses_1", "2024-01-01T00:00:00+00:00", "assistant",
                                  {"assistant", {OpenCodeJsonLText{"text", std::move(text)}}}, std::move(cwd),
                                  std::move(uuid)};
    };
    const std::string big(700 * 1024, 'x');  // two of them pass the size written at once
    struct Case {
        const char* name;
        std::vector<OpenCodeJsonLEntry> lines;
        std::optional<std::string> known_folder;
    };
    // A folder named by a line goes before the one passed in, even when the first line has none
    // and a later one does. The folder passed in is used when there are no lines or when theirs
    // are empty.
    const Case cases[] = {
        {"no lines: the session's folder", {}, "/work/a"},
        {"the first line's folder", {line("/work/b", "hi"), line("/work/b", "again")}, "/work/other"},
        {"a first line without one: the folder of a later line", {line(std::nullopt, "hi"), line("/work/c", "x")},
         "/work/other"},
        {"an empty folder: the session's", {line("", "hi"), line("", "x")}, "/work/d"},
        {"lines written in pieces, a repeated id on either side",
         {line("/work/e", big), line("/work/e", big), line("/work/e", "end")}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each of the two conversions needs its own set of ids. With a shared one, msg_1 would
        // already be taken when the stream begins, and the texts would differ.
        converter::UniqueIds whole_ids;
        const auto whole = converter::convert_opencode_entries_to_canonical(c.lines, whole_ids);
        ASSERT_TRUE(whole.has_value()) << c.name;
        const auto path = converter::canonical_file_of("ses_1", *whole, c.known_folder);
        ASSERT_TRUE(path.has_value()) << c.name;
        // Clears the place, so that the file read at the end is the one the stream wrote. Removing
        // a file that does not exist is no error.
        std::filesystem::remove(*path);

        converter::UniqueIds ids;
        converter::CanonicalStream stream("ses_1", ids);
        for (const auto& entry : c.lines) {
            ASSERT_TRUE(stream.add(entry).has_value()) << c.name;
        }
        // The folder is settled here, after the lines have been added, since a later line may be
        // the first to name one.
        const auto written = stream.commit(c.known_folder);
        ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error();
        EXPECT_EQ(written->path, *path) << c.name;
        EXPECT_EQ(written->size, whole->size()) << c.name;
        // Compared as a bool, so a failure does not print both texts, which pass a megabyte in the
        // last case.
        EXPECT_TRUE(tessaroke::testing::read_file(*path) == *whole) << c.name;
    }
}

// A line that cannot be written stops the stream, and the file written before stays as it was.
TEST(OpenCodeConverter, StreamThatFailsLeavesTheOldFile) {
    const tessaroke::testing::TempHome home;
    const auto line = [](std::string text) {
        return OpenCodeJsonLEntry{"ses_1", "2024-01-01T00:00:00+00:00", "user",
                                  {"user", {OpenCodeJsonLText{"text", std::move(text)}}}, "/work/a", "msg_1"};
    };
    const auto path = converter::canonical_file_of("ses_1", "", "/work/a");
    ASSERT_TRUE(path.has_value());
    tessaroke::testing::write_file(*path, "old");
    converter::UniqueIds ids;
    converter::CanonicalStream stream("ses_1", ids);
    // Two mebibytes are enough to have bytes written before the failure. The old file must still
    // be whole then, so those bytes cannot go to its path ahead of the commit.
    ASSERT_TRUE(stream.add(line(std::string(2 << 20, 'x'))).has_value());  // past the size written at once
    const auto failed = stream.add(line("\xff"));
    EXPECT_EQ(failed.has_value() ? "" : failed.error(),
              "Failed to convert OpenCode JSONL to canonical: Failed to serialize canonical message at line 1");
    // The refusal came from the content and not from the disk, and this flag keeps the two apart.
    EXPECT_FALSE(stream.write_failed());
    EXPECT_EQ(tessaroke::testing::read_file(*path), "old");
}

TEST(OpenCodeJsonL, EveryKindReadsBackAsWritten) {
    OpenCodeJsonLEntry entry{"s1", "2024-01-01T00:00:00+00:00", "assistant", {"assistant", {}}, std::nullopt, "m"};
    // One item of each kind, and a second tool result so that both an absent and a set error flag
    // are covered.
    entry.message.content = {
        OpenCodeJsonLText{"text", "line\nwith \"quotes\""},
        OpenCodeJsonLToolUse{"tool_use", "c1", "bash", nlohmann::json::parse(R"({"b":1,"a":[null]})")},
        OpenCodeJsonLToolResult{"tool_result", "c1", "out", std::nullopt},
        OpenCodeJsonLToolResult{"tool_result", "c2", "bad", true},
        OpenCodeJsonLFile{"file", "a.png", "image/png", "u"},
        OpenCodeJsonLPatch{"patch", {}, "h"},
        OpenCodeJsonLThinking{"thinking", "hmm"},
    };
    const std::string line = write_entry(entry);
    // The line break inside the text is written as an escape; a raw one would split the entry in
    // two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The input was given with b first and comes out sorted by key. Values that are not set
    // differ: is_error is written as null, while cwd is left out.
    EXPECT_NE(line.find(R"("input":{"a":[null],"b":1})"), std::string::npos);
    EXPECT_NE(line.find(R"("is_error":null)"), std::string::npos);
    EXPECT_EQ(line.find("cwd"), std::string::npos);
    auto back = read_entry(line);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, entry);
}

TEST(OpenCodeJsonL, ItemsTakeTheFirstKindThatFits) {
    // Gives the position of the kind in the content variant, or -1 when the line is refused. The
    // numbers below change if the kinds are put in another order.
    const auto kind_of = [](const std::string& item) -> int {
        auto entry = read_entry(entry_line("[" + item + "]"));
        return entry ? static_cast<int>(entry->message.content.front().index()) : -1;
    };
    // The members decide, not the word in type: an item called file that has a text is read as a
    // text, position 0.
    EXPECT_EQ(kind_of(R"({"type":"file","text":"x"})"), 0);
    EXPECT_EQ(kind_of(R"({"type":"text","id":"i","name":"n","input":null})"), 1);
    // This item fits both a text and a tool result; the text is tried first and wins.
    EXPECT_EQ(kind_of(R"({"type":"x","text":"t","tool_use_id":"c","content":"c"})"), 0);
    // One member of the wrong type rules a kind out. No other kind fits here, so the whole line is
    // refused and the item is not skipped.
    EXPECT_EQ(kind_of(R"({"type":"x","tool_use_id":"c","content":"c","is_error":"yes"})"), -1);
    EXPECT_EQ(kind_of(R"({"type":"patch","files":null,"hash":"h"})"), -1);
    // type has to be there even though its value does not choose the kind, as the item named
    // reasoning below shows.
    EXPECT_EQ(kind_of(R"({"text":"no type"})"), -1);
    EXPECT_EQ(kind_of(R"("a string")"), -1);
    EXPECT_EQ(kind_of(R"({"type":"reasoning","thinking":"t"})"), 5);
}

}  // namespace
}  // namespace tessaroke::providers::opencode

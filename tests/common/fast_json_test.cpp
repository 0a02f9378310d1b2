#include "common/fast_json.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/nested_json.h"

namespace tessaroke::common {
namespace {

// Every text gets from the fast reader exactly what the strict reader gives it: the same value
// with the same kinds of numbers, or the same error text.
TEST(FastJson, GivesWhatTheStrictReaderGives) {
    using tessaroke::testing::Nesting;
    using tessaroke::testing::nested_json;
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"object", R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})"},
        {"white space around", " \t{\"a\":1}\r\n "},
        {"escapes and UTF-8", R"(["\u0000\n\"\\\/\ud83d\ude00","é€😀"])"},
        {"integers", "[0,-0,1,-1,9223372036854775807,9223372036854775808,18446744073709551615,-9223372036854775808]"},
        {"integers beyond 64 bits", "[18446744073709551616,-9223372036854775809]"},
        {"negative zero as a member", R"({"t":"2025-01-02","n": -0,"m":0})"},
        {"zero beside dates", R"({"t":"2025-01-02","n":0})"},
        {"floats", "[1.0,-0.0,0.1,1e3,1E-7,2.5e+300,123456789.125]"},
        {"float out of range", "[1e400]"},
        {"same name in two objects", R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"},
        {"duplicate name", R"({"a":1,"a":2})"},
        {"duplicate name deep down", R"({"x":[{"k":1,"j":2,"k":3}]})"},
        {"trailing value", R"({"a":1} {"a":1})"},
        {"trailing text", R"({"a":1} x)"},
        {"empty", ""},
        {"blank", "   "},
        {"unclosed", R"({"a":)"},
        {"trailing comma", "[1,]"},
        {"leading zero", "01"},
        {"lone surrogate", R"(["\ud800"])"},
        {"not UTF-8", "[\"\xff\"]"},
        {"control character in a string", "[\"a\tb\"]"},
        {"bare word", "nul"},
        {"arrays at the bound", nested_json(kMaxJsonDepth, Nesting::Arrays)},
        {"objects at the bound", nested_json(kMaxJsonDepth, Nesting::Objects)},
        {"arrays one past", nested_json(kMaxJsonDepth + 1, Nesting::Arrays)},
        {"objects one past", nested_json(kMaxJsonDepth + 1, Nesting::Objects)},
        {"far past", nested_json(100'000, Nesting::Arrays)},
        {"unclosed arrays", std::string(100'000, '[')},
        {"past the bound inside a wide object",
         R"({"ok":[1,2],"deep":)" + nested_json(kMaxJsonDepth, Nesting::Arrays) + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto strict = parse_strict(c.text);
        // The view gives a value only where the strict reader gives the same one.
        if (const auto view = parse_strict_view(c.text)) {
            ASSERT_TRUE(strict.has_value());
            EXPECT_EQ(parse_strict(simdjson::to_string(*view)).value().dump(), strict->dump());
        }
        const auto fast = parse_strict_fast(c.text);
        ASSERT_EQ(fast.has_value(), strict.has_value()) << (fast ? strict.error() : fast.error());
        if (!strict) {
            EXPECT_EQ(fast.error(), strict.error());
            continue;
        }
        EXPECT_EQ(*fast, *strict);
        // `==` takes 1 and 1u for one value; the readers tell them apart, so the kinds must match.
        EXPECT_EQ(fast->dump(), strict->dump());
        if (fast->is_structured() && strict->is_structured() && fast->size() == strict->size()) {
            for (auto f = fast->begin(), s = strict->begin(); s != strict->end(); ++f, ++s) {
                EXPECT_EQ(f->type(), s->type()) << s->dump();
            }
        }
    }
}

TEST(FastJson, TheViewLeavesToTheStrictReaderWhatOnlyItCanTell) {
    EXPECT_TRUE(parse_strict_view(R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"t":"2025-01-02","n":0})").has_value());
    const std::string wide = R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,"k":1,"l":1,"m":1,"n":1,"o":1,"p":1,"q":1)";
    EXPECT_TRUE(parse_strict_view(wide + "}").has_value());
    for (const std::string& text : {std::string(R"({"n": -0})"), std::string(R"([1,-0])"), wide + R"(,"a":2})",
                                   std::string(R"({"x":[{"k":1,"j":2,"k":3}]})")}) {
        EXPECT_FALSE(parse_strict_view(text).has_value()) << text;
    }
}

// While a pool is held, long texts that grow and shrink, short ones between them, refused ones
// and one past what the pool keeps read as the strict reader reads them, with and without room
// readable after them, each on a thread of its own so that the parsers kept pass from thread to
// thread; so do they once the pool has ended.
TEST(FastJson, PooledViewParsersReadLongTextsAsTheStrictReader) {
    const auto long_text = [](std::size_t bytes, char fill, std::string_view first = "") {
        return "{" + std::string(first) + R"("type":"compacted","n":-1,"t":")" + std::string(bytes, fill) +
               R"(","list":[1,2.5,"x",null]})";
    };
    const std::vector<std::string> texts = {
        long_text(3 << 20, 'a'),
        R"({"small":true})",
        long_text((3 << 20) / 2, 'b'),
        long_text((7 << 20) / 2, 'c'),
        long_text(2 << 20, 'd'),
        long_text(3 << 20, 'e', R"("type":"twice",)"),
        long_text(2 << 20, 'f', R"("z":-0,)"),
        R"({"n": -0})",
        long_text(5 << 20, 'g'),
        long_text(3 << 20, 'h'),
    };
    const auto check = [](std::string_view text, std::size_t readable_after) {
        const auto strict = parse_strict(text);
        const auto view = parse_strict_view(text, readable_after);
        // A negative zero is left to the strict reader, which reads it.
        ASSERT_EQ(view.has_value(), strict.has_value() && text.find("-0") == std::string_view::npos)
            << text.substr(0, 40);
        if (view) {
            EXPECT_EQ(to_json(*view), *strict) << text.substr(0, 40);
        }
    };
    const auto read_all = [&] {
        for (const std::string& text : texts) {
            std::thread([&] {
                check(text, 0);
                const std::string room = text + std::string(simdjson::SIMDJSON_PADDING, ' ');
                check(std::string_view(room.data(), text.size()), simdjson::SIMDJSON_PADDING);
                release_view_parser();
            }).join();
        }
    };
    {
        const ViewParserPool pooling;
        {
            const ViewParserPool nested;  // its end leaves the outer one holding
        }
        read_all();
    }
    read_all();
}

// Records other tools write: a repeated name keeps its last value and a cut surrogate pair reads
// as U+FFFD, by both roads; everything else is refused as the strict reader refuses it.
TEST(RecordJson, KeepsTheLastNameAndRepairsLoneSurrogates) {
    const struct {
        const char* name;
        std::string text;
        std::string expected;  // the value as JSON text, or "!" for a refusal
    } cases[] = {
        {"repeated name", R"({"input":{"command":"ls","command":"pwd"}})", R"({"input":{"command":"pwd"}})"},
        {"lone high surrogate", R"({"t":"cut \ud83d here"})", R"({"t":"cut \ufffd here"})"},
        {"lone high surrogate at the end", R"(["\ud83d"])", R"(["\ufffd"])"},
        {"lone low surrogate", R"(["a\ude00b"])", R"(["a\ufffdb"])"},
        {"two high surrogates", R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
        {"whole pair kept", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
        {"escaped backslash is no escape", R"(["\\ud83d"])", R"(["\\ud83d"])"},
        {"trailing text", R"({"a":1} x)", "!"},
        {"torn line", R"({"a":"b)", "!"},
    };
    for (const auto& c : cases) {
        for (const auto& parsed : {parse_record(c.text), parse_record_fast(c.text)}) {
            if (c.expected == "!") {
                EXPECT_FALSE(parsed.has_value()) << c.name;
                continue;
            }
            ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
            EXPECT_EQ(*parsed, nlohmann::json::parse(c.expected)) << c.name;
        }
    }
    EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})").has_value());
    EXPECT_FALSE(repair_lone_surrogates(R"({"a":"\ud83d\ude00 \\ud83d"})").has_value());
}

// The members a line is read for come out as each reader's full tree would give them, by the
// view or, for text only the reader can settle, by that reader.
TEST(FastJson, TextMembersReadAsTheirReaderReadsThem) {
    using Members = std::optional<std::vector<std::optional<std::string>>>;
    const auto texts = [](std::optional<std::string> a, std::optional<std::string> b) {
        return Members(std::vector<std::optional<std::string>>{std::move(a), std::move(b)});
    };
    const struct {
        const char* name;
        std::string text;
        Members strict;
        Members record;
    } cases[] = {
        {"both texts", R"({"cwd":"/w","type":"user","x":[1]})", texts("/w", "user"), texts("/w", "user")},
        {"missing, null and a number", R"({"cwd":null,"type":3})", texts({}, {}), texts({}, {})},
        {"escaped name and text", R"({"c\u0077d":"a\"b","type":"t"})", texts("a\"b", "t"), texts("a\"b", "t")},
        {"repeated name", R"({"cwd":"/a","cwd":"/b"})", Members(), texts("/b", {})},
        {"lone surrogate", R"({"cwd":"x\ud83d"})", Members(), texts("x\xEF\xBF\xBD", {})},
        {"no object", R"(["cwd"])", Members(), Members()},
        {"torn", R"({"cwd":"/a)", Members(), Members()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_members(c.text, {"cwd", "type"}), c.strict) << c.name;
        EXPECT_EQ(text_members(c.text, {"cwd", "type"}, parse_record), c.record) << c.name;
    }
}

}  // namespace
}  // namespace tessaroke::common

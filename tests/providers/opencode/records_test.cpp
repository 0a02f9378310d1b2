/*
 * Exercises the record readers in three ways: text that must be refused, odd shapes that must
 * still be accepted, and agreement between the routes a reader may take through the same text. The
 * agreement tests read each record twice or more, flatten every result to one string with the
 * overloaded shown helpers, and compare the strings. Errors are flattened too, so a refusal has to
 * match in its message and not just in the fact of failing. Those tests prove that the routes
 * agree, not that the shared answer is right; exact values are checked in the refusal and shape
 * tests.
 */
#include "providers/opencode/records.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace tessaroke::providers::opencode::parser {
namespace {

// One row of the refusal table. The reader is held as a plain function pointer with a payload-free
// result, so readers that return different record types can sit in one array.
struct RefusalCase {
    const char* name;
    Result<void> (*read)(std::string_view);
    const char* text;
};

// Takes the reader as a template argument, not a call argument, so each instantiation is its own
// function with the same signature. The record is thrown away and the error is passed on.
template <auto Reader>
Result<void> reads(std::string_view text) {
    auto record = Reader(text);
    if (!record) {
        return fail(record.error());
    }
    return {};
}

// Each of these decays to a pointer of the type RefusalCase::read expects.
constexpr auto project = reads<read_project>;
constexpr auto session = reads<read_session>;
constexpr auto message = reads<read_message>;
constexpr auto part = reads<read_part>;

TEST(OpenCodeRecords, RefusesWhatTheStrictRulesRefuse) {
    // Form matters as much as value: 12.0 and 1e3 are whole numbers but are refused as times
    // because of how they are written, and 9223372036854775808 is one more than a signed 64-bit
    // integer can hold. Null counts as missing where time is required.
    const RefusalCase cases[] = {
        {"project without time", project, R"({"id":"p","worktree":"/w"})"},
        {"project with null time", project, R"({"id":"p","worktree":"/w","time":null})"},
        {"time with an exponent", project, R"({"worktree":"/w","time":{"created":1e3}})"},
        {"time with a fraction", project, R"({"worktree":"/w","time":{"created":12.0}})"},
        {"time as a string", project, R"({"worktree":"/w","time":{"created":"1"}})"},
        {"time beyond 64 bits", project, R"({"worktree":"/w","time":{"created":9223372036854775808}})"},
        {"second object after the first", project, R"({"worktree":"/w","time":{}} {})"},
        {"message without role", message, R"({"time":{}})"},
        {"message without time", message, R"({"role":"user"})"},
        {"part without type", part, R"({"id":"p"})"},
        {"part id of the wrong type", part, R"({"type":"text","id":3})"},
        {"tokens with a fraction", part, R"({"type":"step-finish","tokens":{"input":1.5}})"},
        {"cost as a string", part, R"({"type":"step-finish","cost":"3"})"},
        {"synthetic as a string", part, R"({"type":"text","synthetic":"true"})"},
        {"state without status", part, R"({"type":"tool","state":{"input":{}}})"},
        {"files holding a number", part, R"({"type":"patch","files":[1],"hash":"h"})"},
        {"session directory as a number", session, R"({"directory":1,"time":{}})"},
        {"session without time", session, R"({"id":"s","directory":"/w"})"},
        {"session with null time", session, R"({"id":"s","time":null})"},
        {"ignored as a number", part, R"({"type":"text","ignored":1})"},
    };
    for (const auto& c : cases) {
        // Just the failure is checked, not its wording. The row name goes into the message because
        // every row shares this one line, and EXPECT lets the remaining rows run after a mismatch.
        EXPECT_FALSE(c.read(c.text).has_value()) << c.name;
    }
}

TEST(OpenCodeRecords, ReadsLegacyAndRowShapes) {
    // Rows never carry ids and legacy files may lack them; the layout names them.
    auto p = read_project(R"({"worktree":"/w","vcs":null,"time":{"created":-5}})");
    // ASSERT ends the test here on failure, before the lines below dereference an empty result.
    // The later reads in this test are guarded in the same way.
    ASSERT_TRUE(p.has_value()) << p.error();
    // An explicit null reads the same as a name that is not there.
    EXPECT_EQ(p->vcs, std::nullopt);
    // Times are signed, so a value before the epoch survives unchanged.
    EXPECT_EQ(p->time.created, -5);
    EXPECT_EQ(p->time.updated, std::nullopt);

    // Covers an empty time object, which satisfies the need for a time, and an unknown name whose
    // nested value has to be skipped without upsetting the rest.
    auto s = read_session(R"({"projectID":"elsewhere","directory":"/w/sub","time":{},"extra":[1,{"x":null}]})");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->directory, "/w/sub");
    EXPECT_EQ(s->project_id, "");  // never taken from the record

    // A string as a token count does not fail a message here, although a fractional count in a
    // part is refused in the table above.
    auto m = read_message(R"({"role":"assistant","time":{},"tokens":{"input":"ignored here"}})");
    ASSERT_TRUE(m.has_value()) << m.error();

    // A null synthetic flag is accepted where a string is refused, a whole-number cost is as good
    // as a fractional one, and the state's time may have a start without an end.
    auto t = read_part(R"({"type":"tool","tool":"read","callID":"c","cost":3,"synthetic":null,
        "state":{"status":"error","input":{"b":1,"a":2},"error":"File not found","time":{"start":1}}})");
    ASSERT_TRUE(t.has_value()) << t.error();
    ASSERT_TRUE(t->state.has_value());
    EXPECT_EQ(t->state->error, "File not found");
    EXPECT_EQ(t->state->output, std::nullopt);
    // The input is kept as parsed JSON, whose objects order their keys, so b before a in the text
    // comes back as a before b.
    EXPECT_EQ(t->state->input->dump(), R"({"a":2,"b":1})");
    EXPECT_EQ(t->state->time->start, 1);
}

// An absent value shows as "-", which keeps it distinct from a present but empty one: an empty
// string shows as nothing and an empty list as [].
template <typename T>
std::string shown(const std::optional<T>& value) {
    if (!value) {
        return "-";
    }
    // dump gives compact text with sorted keys, so the order in which a route inserted the members
    // cannot cause a difference.
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return value->dump();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return fmt::format("[{}]", fmt::join(*value, ","));
    } else {
        return fmt::format("{}", *value);
    }
}

// A start of 1 with no end shows as "1/-".
std::string shown(const OpenCodePartTime& time) { return shown(time.start) + "/" + shown(time.end); }

// A member left out of this string is not compared by the agreement tests, so a new field of the
// part needs a place here to be covered.
std::string shown(const Result<OpenCodePart>& read) {
    if (!read) {
        return "error: " + read.error();
    }
    const OpenCodePart& p = *read;
    std::string state = "-";
    if (p.state) {
        const OpenCodeToolState& t = *p.state;
        // A missing state stays a lone "-", while a state with nothing but a status shows that
        // status followed by six dashes. The tool part read in the shape test would give: error
        // {"a":2,"b":1} - File not found 1/- - -
        state = fmt::format("{} {} {} {} {} {} {}", t.status, shown(t.input), shown(t.output), shown(t.error),
                            t.time ? shown(*t.time) : "-", shown(t.exit_code), shown(t.child_session));
    }
    return fmt::format("{}|{}|{}|{}{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", p.id, p.type, shown(p.text), p.synthetic, p.ignored,
                       p.time ? shown(*p.time) : "-", shown(p.tool), shown(p.call_id), state, shown(p.files),
                       shown(p.hash), shown(p.filename), shown(p.mime), shown(p.url), shown(p.auto_compaction));
}

// Works as the part version does, including the need to add new fields here. Token counts are
// shown as one group, so a message without tokens gives a single "-" and cannot be confused with
// one whose counts are all zero.
std::string shown(const Result<OpenCodeMessage>& read) {
    if (!read) {
        return "error: " + read.error();
    }
    const OpenCodeMessage& m = *read;
    const auto& t = m.time;
    const std::string tokens = m.tokens ? fmt::format("{} {} {} {} {}", m.tokens->input, m.tokens->output,
                                                      m.tokens->reasoning, m.tokens->cache_read, m.tokens->cache_write)
                                        : "-";
    return fmt::format("{}|{}|{} {} {} {}|{}|{}|{}|{}|{}|{}", m.id, m.role, shown(t.created), shown(t.initialized),
                       shown(t.updated), shown(t.completed), tokens, shown(m.cost), shown(m.model_id),
                       shown(m.provider_id), m.summary, shown(m.error));
}

// The same object with a name given twice at its end, which only the record reader's own road
// takes (keeping the last value): what the reader gives for the text, by whichever road it
// takes it, is what that road gives.
std::string with_repeated_name(std::string_view text) {
    // The last brace closes the outermost object, so the extra names land at the top level:
    // {"type":null} becomes {"type":null,"zz":0,"zz":1}. The object must already have a member,
    // since the added text starts with a comma. The doubled brace in the format string prints as
    // one.
    const auto end = text.rfind('}');
    return fmt::format("{},\"zz\":0,\"zz\":1}}", text.substr(0, end));
}

TEST(OpenCodeRecords, EveryRoadReadsARecordAlike) {
    // Mixes good records with ones at the edge of what is readable: a full surrogate pair and half
    // of one, minus zero, the largest signed 64-bit value, the largest unsigned one, and members
    // of the wrong type. Whether each is accepted is not stated here, only that both readings
    // agree.
    const char* const parts[] = {
        R"({"type":"text","text":"hi","synthetic":true,"ignored":false,"time":{"start":-0,"end":5},"id":"p1"})",
        R"({"type":"text","text":"caf\u00e9 \ud83d\ude00","time":null,"messageID":"m","sessionID":"s"})",
        R"({"type":"text","text":"cut \ud83d","id":"lone"})",
        R"({"type":"tool","tool":"bash","callID":"c1","state":{"status":"completed","input":{"z":[1,2.5,null],"a":{"b":true}},
            "output":"ok","title":"t","metadata":{"exit":1,"sessionID":"ses_child"},"time":{"start":1,"end":2}}})",
        R"({"type":"tool","tool":"bash","callID":"c2","state":{"status":"error","input":null,"error":{"not":"text"},
            "metadata":{"exit":"2"}}})",
        R"({"type":"tool","tool":"bash","callID":"c3","state":{"status":"running","metadata":{"exit":null}}})",
        R"({"type":"tool","tool":"bash","callID":"c4","state":{"status":"completed","metadata":{"exit":-0}}})",
        R"({"type":"tool","tool":"bash","callID":"c5","state":{"status":"completed","metadata":[1]}})",
        R"({"type":"step-finish","reason":"stop","cost":0.5,"tokens":{"input":1,"output":2,"reasoning":3,"cache":{"read":4,"write":5}}})",
        R"({"type":"step-finish","cost":3,"tokens":{"input":9223372036854775807,"cache":null}})",
        R"({"type":"patch","hash":"h","files":["a","b"],"snapshot":"s"})",
        R"({"type":"file","mime":"text/plain","url":"data:text/plain;base64,aGk=","filename":"a.txt"})",
        R"({"type":"compaction","auto":true})",
        R"({"type":"compaction","auto":"yes"})",
        R"({"type":"text","time":{"start":18446744073709551615}})",
        R"({"type":"text","text":1})",
        R"({"type":null})",
    };
    for (const char* text : parts) {
        // The original text is printed on a mismatch, which identifies the entry.
        EXPECT_EQ(shown(read_part(text)), shown(read_part(with_repeated_name(text)))) << text;
    }
    // Several names appear with more than one kind of value, such as summary as a flag and as an
    // object, or a token count that is fractional or too large for a signed 64-bit integer.
    const char* const messages[] = {
        R"({"role":"assistant","time":{"created":1,"completed":2},"modelID":"m","providerID":"p","cost":0.25,
            "tokens":{"input":1,"output":2,"reasoning":-3,"cache":{"read":4,"write":1.5}},"summary":true,"id":"x","sessionID":"s"})",
        R"({"role":"assistant","time":{"created":1},"cost":7,"modelID":3,"summary":{"title":"t"},
            "error":{"name":"APIError","data":{"message":"down","statusCode":500}}})",
        R"({"role":"assistant","time":{"created":1},"tokens":{"input":18446744073709551615},"error":null})",
        R"({"role":"user","time":{"created":-0,"initialized":null}})",
        R"({"role":"user","time":[]})",
        R"({"role":"user","time":{"updated":2.0}})",
        R"({"role":"user","time":{},"sessionID":1})",
    };
    for (const char* text : messages) {
        EXPECT_EQ(shown(read_message(text)), shown(read_message(with_repeated_name(text)))) << text;
    }
}

// Wraps the message and each part in a Result to reuse the overloads above. Every part gets its
// own line in order, so a dropped, added or reordered part changes the string.
std::string shown(const Result<OpenCodeV2Message>& read) {
    if (!read) {
        return "error: " + read.error();
    }
    std::string text = fmt::format("{} {}", read->shown, shown(Result<OpenCodeMessage>(read->message)));
    for (const auto& part : read->parts) {
        text += "\n  " + shown(Result<OpenCodePart>(part));
    }
    return text;
}

TEST(OpenCodeRecords, EveryRoadReadsAnOpenCode2MessageAlike) {
    // The type is passed beside the JSON and not inside it. Part rows are further JSON texts
    // handed over separately from the data.
    struct Case {
        const char* type;
        const char* data;
        std::vector<std::string> part_rows;
    };
    // Some entries give both inline content and part rows, so the routes must also agree on which
    // is used. One list of rows contains a broken text, "{", and a row that names text twice,
    // between readable ones.
    const Case cases[] = {
        {"user", R"({"time":{"created":1},"text":"hello","files":[{"mime":"image/png","url":"data:image/png;base64,aGk=","type":"x"},3,{"url":"u"}]})", {}},
        {"user", R"({"time":{"created":1.5},"text":"bad time"})", {}},
        {"user", R"({"text":7,"files":{}})", {}},
        {"assistant", R"({"time":{"created":1,"completed":9},"model":{"id":"m","providerID":"p"},"cost":2,
            "tokens":{"input":1,"output":2,"reasoning":3,"cache":{"read":4,"write":-5}},"finish":"tool-calls","content":[
            {"type":"reasoning","text":"think","synthetic":true},{"type":"text","text":"say","synthetic":"no"},
            {"type":"tool","id":"call_1","name":"shell","state":{"status":"completed","input":{"b":1,"a":[null]},
              "content":[{"type":"text","text":"out"},{"text":"more\n"},{"text":"last"},{"text":3},"x"],
              "metadata":{"exit":1,"sessionID":"ses_child"}},"time":{"created":2,"completed":18446744073709551615}},
            {"type":"tool","id":"call_2","state":{"status":"error","error":{"message":"boom"},"metadata":{"exit":"x"}},"time":5},
            {"type":"tool","name":"read","state":null},{"type":"file","mime":"text/plain","url":"u","filename":"f"},
            {"type":"step"},{"text":"no type"},4]})", {}},
        {"assistant", R"({"time":{"created":1},"finish":"error","content":[],"model":"m"})", {}},
        {"assistant", R"({"time":{"created":1},"error":{"type":"provider.internal","message":"down","status":500},"cost":0.5})", {}},
        {"assistant", R"({"time":{"created":1},"content":[{"type":"text","text":"inline"}]})",
         {R"({"type":"text","text":"row one"})", R"({"type":"text","text":"dup","text":"row two"})", "{", R"({"type":"tool","id":"c","name":"n"})"}},
        {"user", R"({"time":{"created":1},"text":"inline"})", {R"({"type":"text","text":"from a row"})"}},
        {"synthetic", R"({"time":{"created":1},"text":"Continue"})", {}},
        {"system", R"({"text":"sys"})", {}},
        {"compaction", R"({"time":{"created":1},"auto":false})", {R"({"type":"text","text":"not read"})"}},
        {"idle", R"({"time":{"created":1},"outcome":"succeeded"})", {}},
        {"idle", R"({"time":"soon"})", {}},
    };
    // Held as rows are, with room past the text: what lies there (here the rest of another
    // record) is never read as part of it.
    const auto with_room = [](std::string_view text) {
        // The tail is 37 characters plus 64 spaces, so at least 101 bytes lie past the text. That
        // length also puts the string on the heap, whatever the size of the text.
        std::string held = std::string(text) + R"(,"text":"past the end","type":"text"})" + std::string(64, ' ');
        // Shrinking keeps the buffer and its capacity, and overwrites just the first tail byte
        // with the terminator. A reader that runs past the end would therefore meet plausible JSON
        // and give a different answer.
        held.resize(text.size());
        return held;
    };
    for (const auto& c : cases) {
        // The baseline reading leaves out the last argument; both comparisons below are made
        // against it.
        const std::string expected = shown(read_v2_message(c.type, c.data, c.part_rows));
        // The repeated name is added to the data alone; the part rows go in unchanged.
        EXPECT_EQ(expected, shown(read_v2_message(c.type, with_repeated_name(c.data), c.part_rows)))
            << c.type << " " << c.data;
        const std::string data = with_room(c.data);
        std::vector<std::string> rows;
        for (const auto& row : c.part_rows) {
            // The temporary is moved into the vector, which carries its buffer along. A copy could
            // be allocated to fit the text and lose the room.
            rows.push_back(with_room(row));
        }
        // The last argument is the number of bytes held past the end of data, taken from the real
        // capacity so that it never promises more than was allocated.
        EXPECT_EQ(expected, shown(read_v2_message(c.type, data, rows, data.capacity() - data.size())))
            << c.type << " " << c.data;
    }
}

}  // namespace
}  // namespace tessaroke::providers::opencode::parser

#include "providers/opencode/records.h"

#include <gtest/gtest.h>

namespace tessaroke::providers::opencode::parser {
namespace {

struct RefusalCase {
    const char* name;
    Result<void> (*read)(std::string_view);
    const char* text;
};

template <auto Reader>
Result<void> reads(std::string_view text) {
    auto record = Reader(text);
    if (!record) {
        return fail(record.error());
    }
    return {};
}

constexpr auto project = reads<read_project>;
constexpr auto session = reads<read_session>;
constexpr auto message = reads<read_message>;
constexpr auto part = reads<read_part>;

TEST(OpenCodeRecords, RefusesWhatTheStrictRulesRefuse) {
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
        EXPECT_FALSE(c.read(c.text).has_value()) << c.name;
    }
}

TEST(OpenCodeRecords, ReadsLegacyAndRowShapes) {
    // Rows never carry ids and legacy files may lack them; the layout names them.
    auto p = read_project(R"({"worktree":"/w","vcs":null,"time":{"created":-5}})");
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->vcs, std::nullopt);
    EXPECT_EQ(p->time.created, -5);
    EXPECT_EQ(p->time.updated, std::nullopt);

    auto s = read_session(R"({"projectID":"elsewhere","directory":"/w/sub","time":{},"extra":[1,{"x":null}]})");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->directory, "/w/sub");
    EXPECT_EQ(s->project_id, "");  // never taken from the record

    auto m = read_message(R"({"role":"assistant","time":{},"tokens":{"input":"ignored here"}})");
    ASSERT_TRUE(m.has_value()) << m.error();

    auto t = read_part(R"({"type":"tool","tool":"read","callID":"c","cost":3,"synthetic":null,
        "state":{"status":"error","input":{"b":1,"a":2},"error":"File not found","time":{"start":1}}})");
    ASSERT_TRUE(t.has_value()) << t.error();
    ASSERT_TRUE(t->state.has_value());
    EXPECT_EQ(t->state->error, "File not found");
    EXPECT_EQ(t->state->output, std::nullopt);
    EXPECT_EQ(t->state->input->dump(), R"({"a":2,"b":1})");
    EXPECT_EQ(t->state->time->start, 1);
}

}  // namespace
}  // namespace tessaroke::providers::opencode::parser

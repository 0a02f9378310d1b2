/*
 * Sends SQL text with JSON parameters through execute_sql_query and execute_sql_query_text and
 * checks the rows, the refusals and the state left behind. Where a case runs through both, they
 * have to agree: the text equals the compact dump of the rows, and the errors are the same. After
 * refusals, own_ is used to look at the file from outside and confirm that tables and bookkeeping
 * are unchanged. The refusals apply to raw SQL alone; insert_or_get_project works on the same
 * database without them.
 */
#include <limits>

#include <gtest/gtest.h>

#include "common/json.h"
#include "database/database.h"
#include "fixture.h"

namespace tessaroke::database::test {
namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;

class RawSql : public DatabaseTest {};

TEST_F(RawSql, ValuesAndColumnsConvert) {
    // Some results by hand: the blob abc is the bytes 61 62 63, in base64 YWJj, and 00 ff gives
    // AP8= with one padding sign. The byte ff cannot occur in UTF-8, so 61 ff 62 becomes a, the
    // replacement character EF BF BD, and b. 1e999 overflows to infinity, for which JSON has no
    // number, hence null.
    const struct {
        const char* name;
        const char* sql;
        // Bound in order to the question marks. Booleans become the integers 1 and 0, while
        // objects and arrays have no SQL counterpart here and are bound as NULL.
        // 18446744073709551615 is above 9223372036854775807, the largest integer SQLite can hold,
        // so it goes in as a real and loses exactness.
        std::vector<json> params;
        // One object for each row. The JSON library reads a braced list as an object when every
        // item is a pair starting with a string, which is why a row with one column needs so many
        // braces.
        json rows;
    } cases[] = {
        {"repeated column name keeps the later value", "SELECT 1 AS a, 2 AS a", {}, json::array({{{"a", 2}}})},
        {"keys come sorted", "SELECT 1 AS b, 2 AS a", {}, json::array({{{"a", 2}, {"b", 1}}})},
        {"real", "SELECT 1.5 AS r", {}, json::array({{{"r", 1.5}}})},
        {"blob as base64", "SELECT CAST('abc' AS BLOB) AS b", {}, json::array({{{"b", "YWJj"}}})},
        {"infinity is null", "SELECT 1e999 AS inf", {}, json::array({{{"inf", nullptr}}})},
        {"invalid UTF-8 is replaced", "SELECT CAST(x'61ff62' AS TEXT) AS t", {}, json::array({{{"t", "a\xEF\xBF\xBD" "b"}}})},
        {"null", "SELECT NULL AS n", {}, json::array({{{"n", nullptr}}})},
        {"bound values by type",
         "SELECT typeof(?) AS a, typeof(?) AS b, typeof(?) AS c, typeof(?) AS d, typeof(?) AS e, typeof(?) AS f, ? AS g",
         {json(true), json(7), json(1.5), json("x"), json::object(), json::array({1}), json(false)},
         json::array({{{"a", "integer"}, {"b", "integer"}, {"c", "real"}, {"d", "text"}, {"e", "null"}, {"f", "null"}, {"g", 0}}})},
        {"unsigned above the signed range is real", "SELECT typeof(?) AS t", {json(18446744073709551615ULL)},
         json::array({{{"t", "real"}}})},
        {"no rows", "SELECT 1 WHERE 0", {}, json::array()},
        {"trailing semicolon and comment are one statement", "SELECT 3 AS x; -- done\n", {}, json::array({{{"x", 3}}})},
        {"texts that need escapes",
         "SELECT 'say \"hi\"' AS q, 'a\\b' AS s, char(1, 9, 10, 13, 31, 127) AS c, 'é😀' AS u, '' AS e", {},
         json::array({{{"q", "say \"hi\""}, {"s", "a\\b"}, {"c", "\x01\t\n\r\x1f\x7f"}, {"u", "é😀"}, {"e", ""}}})},
        {"names that need escapes, and repeated ones among others", "SELECT 1 AS \"a\"\"b\", 2 AS z, 3 AS \"é\", 4 AS z", {},
         json::array({{{"a\"b", 1}, {"z", 4}, {"é", 3}}})},
        {"numbers at their ends", "SELECT 9223372036854775807 AS big, -9223372036854775808 AS small, 100.0 AS whole, 1e300 AS huge, -0.1 AS neg",
         {}, json::array({{{"big", 9223372036854775807LL}, {"small", std::numeric_limits<std::int64_t>::min()}, {"whole", 100.0},
                           {"huge", 1e300}, {"neg", -0.1}}})},
        {"rows of mixed kinds", "SELECT 1 AS v UNION ALL SELECT 'x' UNION ALL SELECT NULL UNION ALL SELECT x'00ff'", {},
         json::array({{{"v", 1}}, {{"v", "x"}}, {{"v", nullptr}}, {{"v", "AP8="}}})},
    };
    for (const auto& c : cases) {
        const auto rows = execute_sql_query(c.sql, c.params);
        // The part after << is evaluated only when the assertion fails, so error() is not called
        // on a result that holds rows.
        ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error();
        EXPECT_EQ(json(*rows), c.rows) << c.name;
        // Written straight to text, the rows are the bytes their values would be written as.
        const auto text = execute_sql_query_text(c.sql, c.params);
        ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error();
        // Compared as bytes, so the text form must settle repeated names and key order before it
        // writes: SELECT 1 AS a, 2 AS a has to give [{"a":2}], without the first a.
        EXPECT_EQ(*text, common::dump_compact(json(*rows))) << c.name;
    }
}

TEST_F(RawSql, WritesRunAndReturnNoRows) {
    const auto inserted = execute_sql_query(
        "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, used_plan_mode) VALUES (?, ?, ?, ?, ?, ?)",
        {json("m1"), json("s1"), json("codex"), json(1), json(2), json(true)});
    ASSERT_TRUE(inserted.has_value()) << inserted.error();
    // A write succeeds with an empty list; it does not report the number of rows changed.
    EXPECT_TRUE(inserted->empty());
    // Read through the second connection, so the insert was committed by the time the call
    // returned. The JSON true was stored as 1.
    EXPECT_EQ(query("SELECT used_plan_mode FROM session_metrics"), Lines{"1"});

    // The id m1 is taken, so this statement is well formed and fails only when it runs. Its
    // message is SQLite's text alone, without the SQL and offset that a syntax error or unknown
    // column carries.
    const auto twice = execute_sql_query("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES ('m1', 's', 'p', 1, 1)", {});
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error(), "UNIQUE constraint failed: session_metrics.id");
}

TEST_F(RawSql, BadStatementsAreRefusedWithClearTexts) {
    // Counting stops at the first value without a place, so three values for one question mark
    // report 2, just as two do. Offsets count from 0 at the start of the text: in SELECT nope the
    // unknown name begins at 7.
    const struct {
        const char* sql;
        std::vector<json> params;
        std::string error;
    } cases[] = {
        {"SELECT ?", {json(1), json(2)}, "Wrong number of parameters passed to query. Got 2, needed 1"},
        {"SELECT ?", {json(1), json(2), json(3)}, "Wrong number of parameters passed to query. Got 2, needed 1"},
        {"SELECT ?, ?", {json(1)}, "Wrong number of parameters passed to query. Got 1, needed 2"},
        {"SELEC 1", {}, "near \"SELEC\": syntax error in SELEC 1 at offset 0"},
        {"SELECT nope FROM agent_sessions", {}, "no such column: nope in SELECT nope FROM agent_sessions at offset 7"},
        {"", {}, "The SQL text holds no statement"},
        {"SELECT 1; SELECT 2", {}, "Statement not allowed: more than one statement in one text"},
        {"SELECT 1; DROP TABLE projects", {}, "Statement not allowed: more than one statement in one text"},
    };
    for (const auto& c : cases) {
        const auto rows = execute_sql_query(c.sql, c.params);
        ASSERT_FALSE(rows.has_value()) << c.sql;
        EXPECT_EQ(rows.error(), c.error) << c.sql;
        const auto text = execute_sql_query_text(c.sql, c.params);
        ASSERT_FALSE(text.has_value()) << c.sql;
        EXPECT_EQ(text.error(), c.error) << c.sql;
    }
    // One refused text had a DROP TABLE behind its SELECT; the table still being there shows that
    // the second statement did not run.
    EXPECT_EQ(query("SELECT COUNT(*) FROM sqlite_master WHERE name = 'projects'"), Lines{"1"});
}

// The statement kinds the front end may not run, on the back end's connection.
TEST_F(RawSql, GuardedStatementKindsAreRefused) {
    // Lies in the temporary home and does not exist yet. ATTACH and VACUUM INTO would both name
    // it, so the check after the loop can tell whether a refused statement still created a file.
    const auto target = (home_->root() / "copy.db").string();
    // The SQL is a std::string here because some of the texts are put together with the target
    // path. The bookkeeping table also appears in capitals, since SQLite matches table names
    // without regard to case and the refusal has to do the same.
    const struct {
        std::string sql;
        std::string error;
    } cases[] = {
        {"ATTACH DATABASE '" + target + "' AS other", "Statement not allowed: ATTACH"},
        {"DETACH DATABASE other", "Statement not allowed: DETACH"},
        {"SELECT load_extension('libx')", "Statement not allowed: loading an extension"},
        {"VACUUM INTO '" + target + "'", "Statement not allowed: VACUUM INTO"},
        {"CREATE TABLE t (a)", "Statement not allowed: changing the schema"},
        {"CREATE TEMP TABLE t (a)", "Statement not allowed: changing the schema"},
        {"CREATE INDEX i ON projects(name)", "Statement not allowed: changing the schema"},
        {"CREATE TRIGGER tr AFTER INSERT ON projects BEGIN DELETE FROM projects; END", "Statement not allowed: changing the schema"},
        {"CREATE VIEW v AS SELECT 1", "Statement not allowed: changing the schema"},
        {"DROP TABLE session_metrics", "Statement not allowed: changing the schema"},
        {"DROP INDEX projects_name_idx", "Statement not allowed: changing the schema"},
        {"ALTER TABLE projects ADD COLUMN x TEXT", "Statement not allowed: changing the schema"},
        {"ALTER TABLE projects RENAME TO p2", "Statement not allowed: changing the schema"},
        {"UPDATE sqlite_master SET sql = '' WHERE name = 'projects'", "table sqlite_master may not be modified"},
        {"PRAGMA writable_schema = ON", "Statement not allowed: setting PRAGMA writable_schema"},
        {"PRAGMA foreign_keys = OFF", "Statement not allowed: setting PRAGMA foreign_keys"},
        {"DELETE FROM _tessaroke_migrations", "Statement not allowed: writing the migration bookkeeping"},
        {"UPDATE _tessaroke_migrations SET checksum = 'x'", "Statement not allowed: writing the migration bookkeeping"},
        {"INSERT INTO _TESSAROKE_MIGRATIONS (version, description, installed_on, success, checksum, execution_time) "
         "VALUES (99, 'x', 1, 1, 'x', 1)",
         "Statement not allowed: writing the migration bookkeeping"},
    };
    for (const auto& c : cases) {
        const auto rows = execute_sql_query(c.sql, {});
        ASSERT_FALSE(rows.has_value()) << c.sql;
        EXPECT_EQ(rows.error(), c.error) << c.sql;
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    // The migrated file has one row for each migration, so an equal count means that neither the
    // refused DELETE nor the refused INSERT took effect.
    EXPECT_EQ(query("SELECT COUNT(*) FROM _tessaroke_migrations"), Lines{std::to_string(database::migrations().size())});

    // Reading is fine, and so are the front end's ordinary writes, plain VACUUM and reading pragmas.
    for (const char* allowed : {"SELECT version FROM _tessaroke_migrations", "PRAGMA table_info(projects)",
                                "PRAGMA foreign_keys", "SELECT * FROM pragma_table_info('projects')",
                                "DELETE FROM session_metrics", "VACUUM"}) {
        const auto rows = execute_sql_query(allowed, {});
        EXPECT_TRUE(rows.has_value()) << allowed << ": " << rows.error();
    }
    // The back end's own operations are not under the guard.
    EXPECT_TRUE(insert_or_get_project("p", std::nullopt, "/p", "node").has_value());
}

}  // namespace
}  // namespace tessaroke::database::test

namespace tessaroke::database::test {
namespace {

class RawSqlTransactions : public DatabaseTest {};

// A transaction opened through the shared connection would break every later write of the
// back end; it is rolled back and refused.
TEST_F(RawSqlTransactions, ATransactionLeftOpenIsUndoneAndRefused) {
    // Outside a transaction SAVEPOINT opens one, just as BEGIN does, so both have to be caught.
    // The second round also relies on the first having been rolled back.
    for (const char* sql : {"BEGIN", "SAVEPOINT s"}) {
        const auto opened = execute_sql_query(sql, {});
        ASSERT_FALSE(opened.has_value()) << sql;
        EXPECT_EQ(opened.error(), "Statement not allowed: a transaction left open");
    }
    // An ordinary write right after the refusals. Inside a transaction that was still open it
    // would appear to succeed as well, so its success alone proves little.
    const auto after = execute_sql_query(
        "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES ('t1', 's', 'p', 1, 1)", {});
    ASSERT_TRUE(after.has_value()) << after.error();
    // The second connection sees t1 only if the insert was committed, which rules out a
    // transaction still open on the shared connection.
    EXPECT_EQ(query("SELECT id FROM session_metrics"), std::vector<std::string>{"t1"});
}

}  // namespace
}  // namespace tessaroke::database::test

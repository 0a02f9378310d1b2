/*
 * Runs SQL text from the front end under SQLite's hooks and writes its rows as JSON. FrontEndGuard
 * installs an authorizer and a progress handler that share its State: the callbacks note a refusal
 * or a timeout there, and prepare and step turn the note into error text once SQLite returns.
 * Prepare comes first, as it resets that state and starts the clock, then step for each row.
 * ResultBudget caps and counts the values of a row before RowWriter or column_json turns them into
 * JSON.
 */
#include "sqlite/guard.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <strings.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/json.h"
#include "common/utf8.h"

namespace tessaroke::sqlite {
namespace {

constexpr std::string_view kRefusedPrefix = "Statement not allowed: ";

// Null matches no name. The sizes are compared first because strncasecmp alone would accept a
// longer name that merely begins with b. Case is ignored as SQLite ignores it, so TABLE_INFO
// matches table_info.
bool same_name(const char* a, std::string_view b) {
    return a != nullptr && std::string_view(a).size() == b.size() && strncasecmp(a, b.data(), b.size()) == 0;
}

constexpr int kProgressSteps = 1000;  // virtual-machine steps between two looks at the clock

// Pragmas that describe the schema; their argument names a table or an index, never a value.
constexpr std::array<std::string_view, 13> kDescribingPragmas = {
    "table_info",    "table_xinfo",      "table_list",     "index_list",    "index_info",
    "index_xinfo",   "foreign_key_list", "foreign_key_check", "database_list", "collation_list",
    "function_list", "module_list",      "pragma_list",
};
// Settings the front end may read but not set.
constexpr std::array<std::string_view, 6> kReadablePragmas = {
    "foreign_keys", "busy_timeout", "user_version", "data_version", "page_count", "page_size",
};

bool listed(const auto& names, const char* name) {
    return std::ranges::any_of(names, [&](std::string_view listed) { return same_name(name, listed); });
}

// Everything else is refused: journal, locking, heap limits, synchronous and the rest change the
// file or the process for the back end too.
bool is_allowed_pragma(const char* name, const char* value) {
    return listed(kDescribingPragmas, name) || (value == nullptr && listed(kReadablePragmas, name));
}

int refuse(FrontEndGuard::State& state, std::string reason) {
    // The first reason is kept, since SQLite may call the authorizer again before it gives up. An
    // empty string means that nothing was refused.
    if (state.refusal.empty()) {
        state.refusal = std::move(reason);
    }
    // SQLITE_DENY fails the whole statement; SQLITE_IGNORE would let some of them go on with the
    // denied part left out.
    return SQLITE_DENY;
}

int authorize(void* data, int action, const char* arg1, const char* arg2, const char* /*database*/,
              const char* /*trigger*/) {
    auto& state = *static_cast<FrontEndGuard::State*>(data);
    // Pragmas and functions are checked while running too: a table-valued pragma
    // (SELECT * FROM pragma_x(...)) prepares its PRAGMA only when the outer statement steps.
    if (action == SQLITE_PRAGMA) {
        if (is_allowed_pragma(arg1, arg2)) {
            return SQLITE_OK;
        }
        return refuse(state, fmt::format("{}PRAGMA {}", arg2 != nullptr ? "setting " : "", arg1 != nullptr ? arg1 : ""));
    }
    if (action == SQLITE_FUNCTION) {
        if (same_name(arg2, "load_extension")) {
            return refuse(state, "loading an extension");
        }
        // It hands out the address of a tokenizer inside the library (and takes one back).
        if (same_name(arg2, "fts3_tokenizer")) {
            return refuse(state, "fts3_tokenizer");
        }
        return SQLITE_OK;
    }
    // The outer statement has already passed the full list below when it was prepared. Applying
    // that list to the inner statements too would refuse a plain VACUUM, which creates tables in
    // its output file.
    if (state.running) {
        // While a prepared statement runs, only VACUUM prepares statements of its own: it attaches
        // its output file ("" for a plain VACUUM, the target file for VACUUM INTO).
        if (action == SQLITE_ATTACH && arg1 != nullptr && *arg1 != '\0') {
            return refuse(state, "VACUUM INTO");
        }
        return SQLITE_OK;
    }
    switch (action) {
    case SQLITE_ATTACH:
        return refuse(state, "ATTACH");
    case SQLITE_DETACH:
        return refuse(state, "DETACH");
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_ALTER_TABLE:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
        return refuse(state, "changing the schema");
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        // Writes to sqlite_master itself SQLite refuses unless writable_schema is set, which is
        // guarded below; SQLite also reports its own internal schema reads here, so no check.
        if (same_name(arg1, kMigrationTable)) {
            return refuse(state, "writing the migration bookkeeping");
        }
        return SQLITE_OK;
    // Reads and transaction statements end here. A BEGIN therefore passes, and
    // refuse_open_transaction deals with what it leaves behind.
    default:
        return SQLITE_OK;
    }
}

int on_progress(void* data) {
    auto& state = *static_cast<FrontEndGuard::State*>(data);
    // The deadline is set in prepare and is not moved by step, so time the caller spends between
    // two rows counts as well.
    if (state.running && std::chrono::steady_clock::now() >= state.deadline) {
        // Set before the interrupt, because SQLite reports the same code when interrupt_all ends
        // the statement; only this flag tells the two apart.
        state.timed_out = true;
        return 1;  // SQLite ends the statement with SQLITE_INTERRUPT
    }
    return 0;
}

// Whole seconds are shown as seconds: 10000 ms gives "10 s", 1500 ms gives "1500 ms".
std::string bound_text(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) {
        return fmt::format("{} s", bound.count() / 1000);
    }
    return fmt::format("{} ms", bound.count());
}

// Rust-style lossy decoding: each maximal invalid sequence becomes one U+FFFD.
std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        // Stays 0 for a byte that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            // The second byte has a narrower range after some lead bytes: after E0 it keeps out
            // overlong forms, after ED the surrogates U+D800 to U+DFFF.
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            // After F0 the limit keeps out overlong forms, after F4 code points above U+10FFFF.
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        }
        // Counts the bytes that fit so far, the lead byte included. The loop stops at the first
        // misfit or at the end of the input.
        std::size_t good = length == 0 ? 0 : 1;
        for (std::size_t k = 1; k < length && i + k < n; ++k) {
            const unsigned char next = p[i + k];
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) {
                break;
            }
            ++good;
        }
        if (length != 0 && good == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips only the bytes that fitted: E2 82 41 gives one U+FFFD for the first two, and
            // 41 is then read afresh as "A". A byte that cannot lead has a count of 0, so the
            // minimum of 1 keeps the loop moving.
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}

std::string base64(const unsigned char* bytes, int size) {
    // Four characters for every three bytes begun: 5 bytes give 4 * (7 / 3) = 8. EVP_EncodeBlock
    // also writes a terminating zero, which falls on the string's own terminator.
    std::string out(static_cast<std::size_t>(4 * ((size + 2) / 3)), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, size);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

// SQLite keeps the address of state_, which is why the guard cannot be copied. A connection has
// one authorizer and one progress handler, so a second guard on it would replace the hooks of the
// first.
FrontEndGuard::FrontEndGuard(sqlite3* db, std::chrono::milliseconds time_bound) : db_(db), time_bound_(time_bound) {
    sqlite3_set_authorizer(db_, authorize, &state_);
    sqlite3_progress_handler(db_, kProgressSteps, on_progress, &state_);
}

FrontEndGuard::~FrontEndGuard() {
    // The hooks point into this object and must go before it does. They are cleared, and hooks set
    // before the guard are not restored.
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_set_authorizer(db_, nullptr, nullptr);
}

// Picks the most telling cause: a noted refusal, then the timeout, then the given error. For a
// denied statement SQLite itself only says that it was not authorized.
std::unexpected<std::string> FrontEndGuard::refused_or(std::string error) {
    std::string reason = std::move(state_.refusal);
    // Cleared so that the reason is reported once and cannot colour a later error. The timeout
    // flag stays set until the next prepare.
    state_.refusal.clear();
    if (!reason.empty()) {
        return fail(fmt::format("{}{}", kRefusedPrefix, reason));
    }
    if (state_.timed_out) {
        return fail(fmt::format("Statement interrupted: it ran longer than {}", bound_text(time_bound_)));
    }
    return fail(std::move(error));
}

Result<Statement> FrontEndGuard::prepare(Connection& connection, std::string_view sql) {
    // Drops what the last statement left and starts the time bound anew. One guard can serve
    // statement after statement, but preparing a second one also moves the deadline of the first.
    state_ = State{.deadline = std::chrono::steady_clock::now() + time_bound_};
    std::string_view tail;
    // Asking for the tail also makes the connection bypass its statement cache, so the text is
    // compiled here and the authorizer sees it.
    auto statement = connection.prepare(sql, &tail);
    if (!statement) {
        return refused_or(std::move(statement.error()));
    }
    // Only white space and comments may follow the statement; anything else is a second one.
    sqlite3_stmt* next = nullptr;
    // "SELECT 1; -- note" leaves only a comment, which compiles to OK and a null statement.
    // "SELECT 1; SELECT 2" yields a statement. SQLite is called directly because
    // Connection::prepare reports an empty text as an error.
    const int rc = sqlite3_prepare_v2(connection.raw(), tail.data(), static_cast<int>(tail.size()), &next, nullptr);
    sqlite3_finalize(next);
    // Compiling the rest may have noted a refusal of its own; the error below is about there being
    // a rest at all.
    state_.refusal.clear();
    // The low byte is the primary code; connections here report extended codes, which carry more
    // in the higher bits.
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
        // An interrupt that lands while the rest of the text is read says nothing of that rest.
        return refused_or(error_text(connection.raw()));
    }
    if (rc != SQLITE_OK || next != nullptr) {
        return fail(fmt::format("{}more than one statement in one text", kRefusedPrefix));
    }
    return statement;
}

Result<bool> FrontEndGuard::step(Statement& statement) {
    // Switches the authorizer to its rules for inner statements and lets the progress handler
    // enforce the deadline. It is turned off again at once, so that the next prepare meets the
    // full list.
    state_.running = true;
    auto row = statement.step();
    state_.running = false;
    if (!row) {
        return refused_or(std::move(row.error()));
    }
    return row;
}

// To be called after the statement has run. An explicit BEGIN without its COMMIT is found by
// SQLite's autocommit state. ROLLBACK passes the authorizer, so a guard may still be installed.
Result<void> refuse_open_transaction(Connection& connection) {
    if (!connection.in_transaction()) {
        return {};
    }
    (void)connection.execute_batch("ROLLBACK");
    return fail(fmt::format("{}a transaction left open", kRefusedPrefix));
}

// sqlite3_limit returns the old limit as it sets the new one, and the destructor puts it back. The
// limit is an int, hence the cap, and it holds for the whole connection, so budgets on one
// connection must end in reverse order.
ResultBudget::ResultBudget(sqlite3* db, std::size_t limit)
    : db_(db),
      previous_length_limit_(sqlite3_limit(
          db, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<std::size_t>(limit, std::numeric_limits<int>::max())))),
      limit_(limit) {}

ResultBudget::~ResultBudget() { sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, previous_length_limit_); }

std::unexpected<std::string> ResultBudget::too_large() const {
    return fail(fmt::format("Query result too large: over {} MiB; select fewer rows or smaller values",
                            limit_ / (1024 * 1024)));
}

Result<bool> ResultBudget::checked(Result<bool> row) const {
    // The result holds only text, so the code is read from the connection. Call this straight
    // after the step, before another call on the connection replaces the code.
    if (!row && (sqlite3_errcode(db_) & 0xff) == SQLITE_TOOBIG) {
        return too_large();
    }
    return row;
}

Result<void> ResultBudget::take_row(const Statement& statement) {
    // The cost of a key and of a JSON value beside its bytes.
    constexpr std::size_t kPerColumn = 64;
    sqlite3_stmt* s = statement.raw();
    const int columns = sqlite3_column_count(s);
    std::size_t size = 0;
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(s, i);
        size += kPerColumn + (name != nullptr ? std::strlen(name) : 0);
        switch (sqlite3_column_type(s, i)) {
        case SQLITE_TEXT:
            size += static_cast<std::size_t>(sqlite3_column_bytes(s, i));
            break;
        case SQLITE_BLOB:
            // Base64 size with padding: 5 bytes count as (5 + 2) / 3 * 4 = 8.
            size += (static_cast<std::size_t>(sqlite3_column_bytes(s, i)) + 2) / 3 * 4;
            break;
        default:
            break;
        }
    }
    // Adds up over all rows and is never reset, so each call needs its own budget. A total that
    // exactly equals the limit still passes.
    used_ += size;
    if (used_ > limit_) {
        return too_large();
    }
    return {};
}

RowWriter::RowWriter(const Statement& statement) {
    // The map also sorts the names by their bytes. Columns b, a, b become a from column 1 and b
    // from column 2.
    std::map<std::string, int> by_name;  // the later of two columns of one name wins
    for (int i = 0; i < statement.column_count(); ++i) {
        by_name[statement.column_name(i)] = i;
    }
    for (const auto& [name, column] : by_name) {
        // Names are quoted and escaped once here instead of for every row. Append must therefore
        // be given a statement with the same columns.
        members_.push_back({common::dump_compact(nlohmann::json(name)) + ':', column});
    }
}

void RowWriter::append(const Statement& statement, std::string& out) const {
    sqlite3_stmt* s = statement.raw();
    out += '{';
    for (std::size_t m = 0; m < members_.size(); ++m) {
        if (m > 0) {
            out += ',';
        }
        out += members_[m].name;
        const int index = members_[m].column;
        switch (sqlite3_column_type(s, index)) {
        case SQLITE_INTEGER: {
            // The longest value, -9223372036854775808, takes 20 characters, so the conversion
            // cannot run out of room.
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(s, index)).ptr;
            out.append(digits, end);
            break;
        }
        case SQLITE_FLOAT:
            // Numbers are rare here; the tree writer's own form keeps their digits as they were.
            out += column_json(statement, index).dump();
            break;
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
            const std::string_view bytes(text != nullptr ? text : "",
                                         static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
            // Text that is already valid is written straight from SQLite's buffer; only the rest
            // pays for a repaired copy.
            if (common::is_valid_utf8(bytes)) {
                common::append_json_string(out, bytes);
            } else {
                common::append_json_string(out, valid_utf8(bytes));
            }
            break;
        }
        case SQLITE_BLOB:
            // The base64 alphabet holds nothing that JSON must escape, so plain quotes are enough.
            out += '"';
            out += base64(static_cast<const unsigned char*>(sqlite3_column_blob(s, index)), sqlite3_column_bytes(s, index));
            out += '"';
            break;
        default:
            out += "null";
        }
    }
    out += '}';
}

nlohmann::json column_json(const Statement& statement, int index) {
    sqlite3_stmt* s = statement.raw();
    switch (sqlite3_column_type(s, index)) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(s, index));
    case SQLITE_FLOAT: {
        const double value = sqlite3_column_double(s, index);
        // JSON has no infinity, while SQLite can return one, for example for the literal 9e999.
        return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
    }
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, index));
        // The repair is needed because nlohmann's dump throws by default on a string that is not
        // valid UTF-8.
        return valid_utf8(std::string_view(text != nullptr ? text : "", size));
    }
    case SQLITE_BLOB: {
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(s, index));
        return base64(bytes, sqlite3_column_bytes(s, index));
    }
    default:
        return nullptr;
    }
}

Result<std::optional<std::int64_t>> newer_migration(Connection& connection, std::int64_t known_highest) {
    // Looked up first because selecting from a missing table would fail to prepare, and a file
    // without the record is a normal case.
    auto exists = TRY(connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
    TRY(exists.bind_all({std::string(kMigrationTable)}));
    if (!TRY(exists.step())) {
        return std::optional<std::int64_t>();
    }
    auto highest = TRY(connection.prepare(fmt::format("SELECT MAX(version) FROM {}", kMigrationTable)));
    // MAX over an empty table still returns one row, holding NULL.
    if (!TRY(highest.step()) || highest.column_type(0) == SQLITE_NULL) {
        return std::optional<std::int64_t>();
    }
    const std::int64_t version = TRY(highest.integer(0));
    // With 7 known, a file at 7 gives none and a file at 9 gives 9.
    if (version <= known_highest) {
        return std::optional<std::int64_t>();
    }
    return std::optional<std::int64_t>(version);
}

std::string newer_database_text(std::int64_t version) {
    return fmt::format(
        "The database was made by a newer version of Tessaroke (migration {}); it is opened read-only until that "
        "version runs again",
        version);
}

}  // namespace tessaroke::sqlite

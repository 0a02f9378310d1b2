/*
 * Converts Codex rollout files into canonical files, one output per session id. The command picks
 * the provider, migrate_codex gathers the rollouts of both session folders, and
 * convert_codex_session reads each in pieces, sending line after line through convert_line into an
 * Output. A file that fails is noted in the report and the batch goes on. A dry run takes the same
 * path through parsing, conversion and the check of the id, but creates no folder and opens no
 * output.
 */
#include "commands/migration_commands.h"

#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/atomic_writer.h"
#include "common/files.h"
#include "common/names.h"
#include "common/text.h"
#include "logging/logging.h"
#include "providers/canonical/message.h"
#include "providers/codex/converter.h"
#include "providers/codex/rollout_file.h"
#include "providers/common/incremental_conversion.h"
#include "providers/common/path_filter.h"

namespace tessaroke::commands {
namespace {

using Path = std::filesystem::path;
namespace rollout_file = providers::codex::rollout_file;

constexpr std::string_view kTarget = "tessaroke::commands::migration";
// Canonical text is held until the session's name is known, then written out in pieces.
constexpr std::size_t kFlushBytes = 4 << 20;

// The file's canonical lines: held until the session id names the file, then written to a
// temporary file renamed into place only once every line converted.
class Output {
public:
    Output(Path destination, bool dry_run) : destination_(std::move(destination)), dry_run_(dry_run) {}

    // The newline goes in front of each line but the first, so the file does not end in one.
    // `has_lines_` remembers this across flushes, where an empty `text_` would not: "a", a flush,
    // then "b" must write "a" and "\nb", or the two lines would run together.
    void add(const std::string& line) {
        if (has_lines_) {
            text_ += '\n';
        }
        text_ += line;
        has_lines_ = true;
    }

    // Called after each piece with `at_end` false, when it waits until the id is known and 4 MiB
    // (4 << 20 bytes) have gathered, and once at the end, when it writes whatever is left. A
    // rollout that does not reveal its id is therefore held in memory whole.
    Result<void> flush(const std::string& session_id, bool at_end) {
        if (!at_end && (session_id.empty() || text_.size() < kFlushBytes)) {
            return {};
        }
        // The id becomes a file name: a rollout must never lead to another file.
        if (!common::is_plain_file_name(session_id)) {
            return fail(fmt::format("Invalid session ID: {}", common::quote_text(session_id)));
        }
        // Comes after the check of the id, so a dry run also reports a bad one. The text is
        // dropped to keep memory bounded.
        if (dry_run_) {
            text_.clear();
            return {};
        }
        // Opened once, under the id known at the first write; later flushes append to the same
        // writer. This relies on the id not changing once it is set, which convert_line sees to.
        if (!writer_) {
            auto opened = common::AtomicFileWriter::open(destination_ / (session_id + ".jsonl"));
            if (!opened) {
                return fail(fmt::format("Failed to write canonical file: {}", opened.error()));
            }
            writer_ = std::move(*opened);
        }
        if (auto written = writer_->write(text_); !written) {
            return fail(fmt::format("Failed to write canonical file: {}", written.error()));
        }
        text_.clear();
        return {};
    }

    Result<void> commit() {
        // After the final flush a writer is missing only in a dry run, where there is nothing to
        // rename.
        if (!writer_) {
            return {};
        }
        if (auto committed = writer_->commit(); !committed) {
            return fail(fmt::format("Failed to write canonical file: {}", committed.error()));
        }
        return {};
    }

private:
    Path destination_;
    bool dry_run_;
    std::string text_;
    bool has_lines_ = false;
    std::optional<common::AtomicFileWriter> writer_;
};

// Lives as long as one source file, because its lines arrive over several callbacks.
struct FileState {
    // Blank lines count too, so the number in an error message matches the line in the source.
    std::size_t line_number = 0;
    std::string session_id;
    // Set by any line that is not blank, even one of an unknown type, so a file holding only
    // unknown lines is not reported as empty.
    bool any_text = false;
};

Result<void> convert_line(std::string_view line, FileState& state, Output& out) {
    const std::size_t number = ++state.line_number;
    if (common::is_blank(line)) {
        return {};
    }
    state.any_text = true;
    auto message = providers::codex::converter::parse_codex_message(line);
    // The unknown type is recognised by the wording of the converter's error; if that wording
    // changes, such a line fails the whole file.
    if (!message) {
        // Codex adds line types over time: one it does not know yet is not a broken file.
        if (message.error().starts_with("Unknown message type: ")) {
            return {};
        }
        return fail(fmt::format("Failed to parse line {}: {}", number, message.error()));
    }
    // The first session record with an id names the file; later ones do not rename it.
    if (state.session_id.empty()) {
        if (const auto* meta = std::get_if<providers::codex::converter::SessionMeta>(&message->payload)) {
            state.session_id = meta->payload.id;
        }
    }
    auto converted = message->to_canonical();
    if (!converted) {
        return fail(fmt::format("Failed to convert line {}: {}", number, converted.error()));
    }
    // The line was understood but has no canonical counterpart, so it adds nothing and is no
    // error.
    if (!*converted) {
        return {};
    }
    auto written = providers::canonical::to_line(**converted);
    if (!written) {
        return fail(fmt::format("Failed to serialize line {}: {}", number, written.error()));
    }
    out.add(*written);
    return {};
}

// The walk: the folder itself followed when it is a link, links below it not.
void collect(const Path& folder, std::vector<Path>& found) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                     error);
    // An error at the start or on a step ends the walk, and what was found so far stays. `found`
    // is added to, not cleared, so several folders can fill one list.
    for (const std::filesystem::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        // Kept apart from `error`, so that an entry whose type cannot be read is skipped without
        // ending the walk.
        std::error_code type_error;
        if (it->is_directory(type_error) || type_error) {
            continue;
        }
        if (rollout_file::is_rollout(it->path())) {
            found.push_back(it->path());
        }
    }
}

}  // namespace

nlohmann::ordered_json to_json(const MigrationReport& report) {
    nlohmann::ordered_json json;
    json["provider"] = report.provider;
    json["total_sessions"] = report.total_sessions;
    json["successful"] = report.successful;
    json["failed"] = report.failed;
    json["errors"] = report.errors;
    json["dry_run"] = report.dry_run;
    return json;
}

Result<std::string> convert_codex_session(const std::filesystem::path& source, const std::filesystem::path& destination,
                                          bool dry_run) {
    auto opened = providers::common::incremental_conversion::open_source(source);
    if (!opened) {
        return fail(fmt::format("Failed to read file: {}", opened.error()));
    }
    FileState state;
    Output out(destination, dry_run);
    // Marks an error from the output, such as "Invalid session ID: ...", so that it is not
    // presented below as a failure to read the source.
    bool out_failed = false;
    rollout_file::Pieces pieces;
    pieces.lines = [&](std::string_view lines) -> Result<bool> {
        // The visitor can only answer whether to go on, so the message travels out through this
        // variable; false stops at the first bad line.
        std::optional<std::string> failure;
        common::visit_lines(lines, [&](std::string_view line) {
            if (auto converted = convert_line(line, state, out); !converted) {
                failure = std::move(converted).error();
                return false;
            }
            return true;
        });
        if (failure) {
            return fail(std::move(*failure));
        }
        if (auto flushed = out.flush(state.session_id, false); !flushed) {
            out_failed = true;
            return std::unexpected(std::move(flushed).error());
        }
        return true;
    };
    pieces.tail = [&](std::string_view tail) -> Result<void> {
        // What is left after the last piece of whole lines is converted as a line of its own. An
        // empty rest is skipped.
        if (!tail.empty()) {
            TRY(convert_line(tail, state, out));
        }
        return {};
    };
    if (auto read = rollout_file::read_pieces(opened->fd, rollout_file::is_compressed(source), 0, pieces); !read) {
        const bool worded = out_failed || read.error().starts_with("Failed to ");
        return fail(worded ? read.error() : fmt::format("Failed to read file: {}", read.error()));
    }
    if (!state.any_text) {
        return fail("Empty session file");
    }
    // No line gave an id, so the source's own name, without its extension, stands in. The final
    // flush checks it like any other id.
    if (state.session_id.empty()) {
        const auto stem = providers::common::path_filter::stem(rollout_file::plain_name(source));
        if (!stem) {
            return fail("Invalid filename");
        }
        state.session_id = *stem;
    }
    TRY(out.flush(state.session_id, true));
    TRY(out.commit());
    return state.session_id;
}

Result<MigrationReport> migrate_codex(bool dry_run) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return fail("HOME environment variable not set");
    }
    const Path codex = Path(home) / ".codex";
    const Path source = codex / "sessions";
    const Path destination = Path(home) / ".tessaroke" / "cache" / "canonical" / "codex";
    std::error_code error;
    if (!std::filesystem::exists(source, error) || error) {
        return fail(fmt::format("Codex sessions directory not found: {}", source.string()));
    }
    if (!dry_run) {
        // An existing folder is no error here, so the migration can be run again.
        std::filesystem::create_directories(destination, error);
        if (error) {
            return fail(fmt::format("Failed to create canonical cache directory: {}", error.message()));
        }
        logging::app_info(kTarget, "Created canonical cache directory", {{"path", destination.string()}});
    }
    // Filled by position, so the values must follow the order of the fields in MigrationReport.
    MigrationReport report{"codex", 0, 0, 0, {}, dry_run};
    // Archived sessions stay sessions.
    std::vector<Path> files;
    // Only the sessions folder is required; a missing archive folder just adds no files.
    collect(source, files);
    collect(codex / "archived_sessions", files);
    for (const auto& file : files) {
        // Each file raises the total and then exactly one of the other two counters, so
        // `successful` plus `failed` equals `total_sessions`.
        ++report.total_sessions;
        auto converted = convert_codex_session(file, destination, dry_run);
        if (converted) {
            ++report.successful;
            logging::app_info(kTarget, "Successfully converted session",
                              {{"session_id", *converted}, {"path", file.string()}});
        } else {
            ++report.failed;
            report.errors.push_back(fmt::format("{}: {}", file.string(), converted.error()));
            logging::app_error(kTarget, "Failed to convert session", {{"error", converted.error()}, {"path", file.string()}});
        }
    }
    logging::app_info(kTarget, "Migration completed",
                      {{"total", report.total_sessions},
                       {"successful", report.successful},
                       {"failed", report.failed},
                       {"dry_run", dry_run ? "true" : "false"}});
    return report;
}

CommandResult migrate_to_canonical_command(const Call& call) {
    const auto provider = TRY(call.text("provider"));
    const bool dry_run = TRY(call.boolean("dryRun"));
    logging::app_info(kTarget, "Starting migration to canonical format",
                      {{"provider", provider}, {"dry_run", dry_run ? "true" : "false"}});
    if (provider == "codex") {
        // Files that failed are part of a normal reply; only an error that stops the whole batch
        // becomes the command's error.
        return to_json(TRY(migrate_codex(dry_run)));
    }
    if (provider == "opencode" || provider == "gemini-code" || provider == "github-copilot") {
        return fail(fmt::format("Provider '{}' migration not yet implemented. Coming in Phase 1.", provider));
    }
    return fail(fmt::format("Unsupported provider: {}", provider));
}

}  // namespace tessaroke::commands

#include "providers/codex/converter_utils.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_writer.h"
#include "common/fast_json.h"
#include "common/files.h"
#include "common/text.h"
#include "providers/canonical/message.h"
#include "providers/codex/converter.h"
#include "providers/codex/rollout_file.h"
#include "providers/codex/scanner.h"
#include "providers/codex/types.h"
#include "providers/common/canonical_path.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/incremental_conversion.h"
#include "providers/common/line_pieces.h"
#include "providers/common/path_filter.h"

namespace tessaroke::providers::codex::converter_utils {
namespace {

using Path = std::filesystem::path;
namespace incremental = providers::common::incremental_conversion;
namespace sink = providers::common::canonical_sink;

// The working folder is taken from this many first canonical lines, as the cache's rule reads it.
constexpr std::size_t kCwdLines = 50;
constexpr std::size_t kHeaderLines = 10;
// Canonical text is written out in pieces of about this size.
constexpr std::size_t kFlushBytes = 4 << 20;

void log_line(std::string_view level, std::string_view message) { sink::log_line(kProvider, level, message); }

// A line too long to hold gives nothing; it is reported by its file and number.
void note_skipped(const Path& source, std::size_t number, bool report) {
    if (report) {
        log_line("WARN", tessaroke::common::line_skipped_text(source.string(), number));
    }
}

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') {
            return false;
        }
    }
    return true;
}

// Lines a rollback took out of the conversation: first and last line number, inclusive.
using LineRanges = std::vector<std::pair<std::size_t, std::size_t>>;

bool in_ranges(const LineRanges* ranges, std::size_t number) {
    if (ranges == nullptr) {
        return false;
    }
    return std::any_of(ranges->begin(), ranges->end(),
                       [&](const auto& range) { return number >= range.first && number <= range.second; });
}

// What the conversion knows after a run of lines.
struct LineState {
    converter::FileContext context;
    // Only for the whole conversion that found them: appended lines come after every rollback.
    const LineRanges* rolled_back = nullptr;
    std::size_t line_number = 0;
    // Lines up to this one were read once before, and their faults were reported then.
    std::size_t reported_through = 0;
    std::optional<std::string> cwd;
    std::size_t canonical_lines = 0;

    LineState continued() const {
        LineState next;
        next.context = context.continued();
        next.line_number = line_number;
        next.cwd = cwd;
        next.canonical_lines = canonical_lines;
        return next;
    }
    void absorb(LineState&& added) {
        context.absorb(std::move(added.context));
        line_number = added.line_number;
        cwd = std::move(added.cwd);
        canonical_lines = added.canonical_lines;
    }
};

// The canonical text not yet written out: lines joined by one line feed.
struct Output {
    providers::common::line_pieces::ScratchText room;
    std::string& text = room.get();
    bool has_lines = false;  // lines before `text` count too
    std::uint64_t flushed = 0;

    std::uint64_t total() const { return flushed + text.size(); }
};

void convert_lines(std::string_view text, LineState& state, Output& out, LineLog log) {
    tessaroke::common::visit_lines(text, [&](std::string_view line) {
        const std::size_t number = ++state.line_number;
        if (tessaroke::common::is_blank(line) || in_ranges(state.rolled_back, number)) {
            return true;
        }
        const bool report = number > state.reported_through;
        auto message = converter::parse_rollout_line(line, state.context.last_timestamp);
        if (message && !*message) {
            return true;  // a line that holds no record
        }
        if (!message) {
            if (log == LineLog::Watch && report) {
                // Codex adds line types over time; each one is not a fault of its own.
                const bool unknown = message.error().starts_with("Unknown message type: ");
                log_line(unknown ? "DEBUG" : "ERROR",
                         fmt::format("Failed to parse Codex message at line {}: {}", number, message.error()));
            }
            return true;
        }
        auto converted = converter::to_canonical(**message, state.context);
        if (!converted) {
            if (report) {
                log_line(log == LineLog::Watch ? "ERROR" : "DEBUG",
                         fmt::format("Failed to convert Codex message at line {}: {}", number, converted.error()));
                if (log == LineLog::Scan) {
                    std::cerr << "Failed to convert Codex message: " << converted.error() << '\n';
                }
            }
            return true;
        }
        if (!*converted) {
            return true;
        }
        const canonical::CanonicalMessage& canonical_message = **converted;
        const std::size_t before = out.text.size();
        if (out.has_lines) {
            out.text += '\n';
        }
        if (auto written = canonical::append_line(canonical_message, out.text); !written) {
            out.text.resize(before);
            if (report) {
                log_line("DEBUG", fmt::format("Failed to write Codex message at line {}: {}", number, written.error()));
            }
            return true;
        }
        out.has_lines = true;
        if (!state.cwd && state.canonical_lines < kCwdLines && canonical_message.cwd) {
            state.cwd = canonical_message.cwd;
        }
        ++state.canonical_lines;
        return true;
    });
}

// The last line of a run of whole lines that is not blank.
std::optional<std::string_view> last_non_blank(std::string_view lines) {
    std::optional<std::string_view> found;
    tessaroke::common::visit_lines_backward(lines, [&](std::string_view line) {
        if (tessaroke::common::is_blank(line)) {
            return true;
        }
        found = line;
        return false;
    });
    return found;
}

constexpr std::string_view kRollback = "thread_rolled_back";

// Whether the text names a rollback at all; memmem, since the word's first letter is everywhere.
bool mentions_rollback(std::string_view text) {
    return ::memmem(text.data(), text.size(), kRollback.data(), kRollback.size()) != nullptr;
}

// The lines that the rollbacks of a rollout undid: each takes out its last `num_turns` user
// turns and everything after them up to itself, as Codex does.
Result<LineRanges> rolled_back_lines(const Path& source, bool compressed) {
    const auto read = [&](const std::function<bool(std::string_view)>& visit) -> Result<void> {
        auto opened = TRY(incremental::open_source(source));
        rollout_file::Pieces pieces;
        pieces.lines = [&](std::string_view lines) -> Result<bool> { return visit(lines); };
        pieces.tail = [&](std::string_view tail) -> Result<void> {
            visit(tail);
            return {};
        };
        // A line too long to hold still takes its number.
        pieces.skipped = [&](const providers::common::line_pieces::SkippedLine& line) -> Result<bool> {
            return !line.complete || visit("\n");
        };
        return rollout_file::read_pieces(opened.fd, compressed, 0, pieces);
    };
    LineRanges ranges;
    std::vector<std::size_t> turn_starts;
    bool in_prompt = false;
    std::size_t number = 0;
    std::string last_timestamp;
    TRY(read([&](std::string_view text) {
        tessaroke::common::visit_lines(text, [&](std::string_view line) {
            ++number;
            auto message = converter::parse_rollout_line(line, last_timestamp);
            if (!message || !*message) {
                return true;
            }
            last_timestamp = (*message)->timestamp;
            if (converter::is_prompt(**message)) {
                if (!in_prompt) {
                    turn_starts.push_back(number);
                }
                in_prompt = true;
                return true;
            }
            if (converter::is_reply(**message)) {
                in_prompt = false;
                return true;
            }
            const auto* event = std::get_if<converter::EventMsg>(&(*message)->payload);
            if (event == nullptr || event->payload.type != kRollback) {
                return true;
            }
            const auto turns = event->payload.data.find("num_turns");
            if (turns == event->payload.data.end() || !turns->is_number_unsigned()) {
                return true;
            }
            const std::size_t undone = std::min<std::size_t>(turns->get<std::uint64_t>(), turn_starts.size());
            if (undone > 0) {
                ranges.emplace_back(turn_starts[turn_starts.size() - undone], number - 1);
                turn_starts.resize(turn_starts.size() - undone);
            }
            in_prompt = false;
            return true;
        });
        return true;
    }));
    return ranges;
}

// Where a whole conversion's canonical text goes: held until the working folder decides the
// file's place, then written in pieces to a temporary file renamed over the old one at the end.
class Placement {
public:
    explicit Placement(std::string_view session_id) : session_id_(session_id) {}

    Result<void> flush(const LineState& state, Output& out, bool at_end) {
        if (!writer_) {
            // Past the lines the rule reads, a missing folder stays missing.
            if (!state.cwd && state.canonical_lines < kCwdLines && !at_end) {
                return {};
            }
            auto path = providers::common::canonical_path::get_canonical_path(kProvider, state.cwd, session_id_);
            if (!path) {
                return fail(fmt::format("Failed to get canonical path: {}", path.error()));
            }
            path_ = std::move(*path);
            writer_ = TRY(written(tessaroke::common::AtomicFileWriter::open(path_)));
        }
        if (at_end || out.text.size() >= kFlushBytes) {
            TRY(written(writer_->write(out.text)));
            out.flushed += out.text.size();
            out.text.clear();
        }
        return {};
    }

    Result<CanonicalFile> commit() {
        const std::uint64_t size = TRY(written(writer_->commit()));
        return CanonicalFile{path_, size};
    }

private:
    template <typename T>
    static Result<T> written(Result<T>&& result) {
        if (!result) {
            return fail(fmt::format("Failed to write canonical JSONL: {}", result.error()));
        }
        return std::move(result);
    }

    std::string session_id_;
    Path path_;
    std::optional<tessaroke::common::AtomicFileWriter> writer_;
};

// The folder an injected environment message names; that is all the older layout says of it.
std::optional<std::string> environment_cwd_of(const nlohmann::json& line) {
    const auto payload = line.find("payload");
    const nlohmann::json& item = payload != line.end() && payload->is_object() ? *payload : line;
    const auto is_text = [&](std::string_view key, std::string_view expected) {
        const auto found = item.find(key);
        return found != item.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
    };
    const auto content = item.find("content");
    if (!is_text("type", "message") || !is_text("role", "user") || content == item.end() || !content->is_array()) {
        return std::nullopt;
    }
    for (const auto& part : *content) {
        if (const auto text = part.find("text"); part.is_object() && text != part.end() && text->is_string()) {
            if (auto cwd = converter::environment_cwd(text->get_ref<const std::string&>())) {
                return cwd;
            }
        }
    }
    return std::nullopt;
}

// The records of a fork's parent, from the parent's rollout below the Codex home that holds
// `source` (its longest copy when there are several); nothing when it is not on disk.
std::shared_ptr<const converter::ParentRecords> parent_records(const Path& source, const std::string& parent_id) {
    Path home;
    for (Path at = source.parent_path(); at.has_relative_path(); at = at.parent_path()) {
        if (at.filename() == "sessions" || at.filename() == "archived_sessions") {
            home = at.parent_path();
            break;
        }
    }
    if (home.empty()) {
        return nullptr;
    }
    std::vector<Path> rollouts;
    for (const char* folder : {"sessions", "archived_sessions"}) {
        (void)scanner::find_session_files(home / folder, rollouts);  // what can be listed is looked at
    }
    std::optional<Path> rollout;
    std::uintmax_t longest = 0;
    for (const auto& candidate : rollouts) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(candidate, error);
        if (!error && session_id_from_name(candidate) == parent_id && (!rollout || size > longest)) {
            rollout = candidate;
            longest = size;
        }
    }
    if (!rollout) {
        return nullptr;
    }
    auto opened = incremental::open_source(*rollout);
    if (!opened) {
        return nullptr;
    }
    auto records = std::make_shared<converter::ParentRecords>();
    records->session_id = parent_id;
    std::string last_timestamp;
    const auto take = [&](std::string_view line) {
        if (tessaroke::common::is_blank(line)) {
            return true;
        }
        if (auto message = converter::parse_rollout_line(line, last_timestamp); message && *message) {
            last_timestamp = (*message)->timestamp;
            records->fingerprints.push_back(converter::record_fingerprint(**message));
        }
        return true;
    };
    rollout_file::Pieces pieces;
    pieces.lines = [&](std::string_view lines) -> Result<bool> {
        tessaroke::common::visit_lines(lines, take);
        return true;
    };
    pieces.tail = [&](std::string_view tail) -> Result<void> {
        take(tail);
        return {};
    };
    if (!rollout_file::read_pieces(opened->fd, rollout_file::is_compressed(*rollout), 0, pieces)) {
        return nullptr;
    }
    return records;
}

}  // namespace

struct IncrementalConverter::Progress {
    incremental::Checkpoint checkpoint;
    LineState committed;
};

namespace {

using Progress = IncrementalConverter::Progress;

// The last line read so far. A long one (a compaction, often the last line of a piece) is
// copied into room lent by the scan's pool and given back as soon as a later line takes its
// place, rather than into fresh memory in every file, or room each worker keeps.
class LastLine {
public:
    LastLine() = default;
    ~LastLine() { lend_back(); }
    LastLine(const LastLine&) = delete;
    LastLine& operator=(const LastLine&) = delete;

    void assign(std::string_view line) {
        if (line.size() <= kLongLineBytes) {
            text_.assign(line);
            lend_back();
            return;
        }
        if (!long_) {
            room_ = tessaroke::common::borrow_pooled_room();
            long_ = true;
        }
        room_.assign(line);
    }
    std::string text() const { return long_ ? room_ : text_; }

private:
    static constexpr std::size_t kLongLineBytes = 1 << 20;

    void lend_back() {
        if (long_) {
            tessaroke::common::give_back_pooled_room(std::exchange(room_, std::string()));
            long_ = false;
        }
    }

    std::string text_;
    std::string room_;
    bool long_ = false;
};

// One reading of the whole rollout into its canonical file. Without `rolled_back` the rollout
// is taken to have no rollback, and the reading stops (nothing) at the first that it names.
Result<std::optional<Conversion>> convert_pass(const Path& source, const incremental::Source& opened, bool compressed,
                                               std::string_view session_id, LineLog log, Progress* progress,
                                               const LineRanges* rolled_back,
                                               const std::shared_ptr<const converter::ParentRecords>& parent,
                                               std::size_t& lines_read) {
    LineState state;
    state.context.session_id = std::string(session_id);
    state.context.parent = parent;
    state.rolled_back = rolled_back;
    state.reported_through = lines_read;
    Output out;
    Placement placement(session_id);
    Conversion conversion;
    incremental::Checkpoint checkpoint;
    bool rolls_back = false;
    // The placement's failures come worded; any other failure of the reading is the file's.
    bool placement_failed = false;
    const auto placed = [&](Result<void>&& result) {
        placement_failed = !result;
        return std::move(result);
    };

    LastLine last_line;
    rollout_file::Pieces pieces;
    pieces.lines = [&](std::string_view lines) -> Result<bool> {
        if (rolled_back == nullptr && mentions_rollback(lines)) {
            rolls_back = true;
            return false;
        }
        const std::uint64_t before = out.total();
        convert_lines(lines, state, out, log);
        if (const auto last = last_non_blank(lines)) {
            last_line.assign(*last);
        }
        checkpoint.commit(lines, out.total() - before);
        TRY(placed(placement.flush(state, out, false)));
        return true;
    };
    pieces.tail = [&](std::string_view tail) -> Result<void> {
        if (rolled_back == nullptr && mentions_rollback(tail)) {
            rolls_back = true;
            return {};
        }
        // A line still being written: converted as it stands, but never part of the state kept.
        LineState unfinished = state.continued();
        unfinished.rolled_back = state.rolled_back;
        unfinished.reported_through = state.reported_through;
        if (!tessaroke::common::is_blank(tail)) {
            convert_lines(tail, unfinished, out, log);
            if (tessaroke::common::parse_record_fast(tail)) {
                last_line.assign(tail);
            }
        }
        return placed(placement.flush(unfinished, out, true));
    };
    pieces.skipped = [&](const providers::common::line_pieces::SkippedLine& line) -> Result<bool> {
        const std::size_t number = state.line_number + 1;
        note_skipped(source, number, number > state.reported_through);
        if (line.complete) {
            state.line_number = number;
            checkpoint.commit_skipped(line.bytes, line.first, line.last);
        }
        return true;
    };
    auto read = rollout_file::read_pieces(opened.fd, compressed, 0, pieces);
    lines_read = std::max(lines_read, state.line_number);
    if (!read) {
        return fail(placement_failed ? read.error() : fmt::format("Failed to read file: {}", read.error()));
    }
    if (rolls_back) {
        return std::nullopt;  // what was written so far is dropped with the placement
    }
    conversion.last_line = last_line.text();
    conversion.file = TRY(placement.commit());

    // A compressed rollout is not appended to: Codex writes the plain file again first.
    if (progress != nullptr && !compressed) {
        progress->checkpoint = std::move(checkpoint);
        if (progress->checkpoint.start(session_id, conversion.file.path, conversion.file.size, opened.facts)) {
            progress->committed = std::move(state);
        }
    }
    return conversion;
}

Result<Conversion> convert_whole(const Path& source, std::string_view session_id, LineLog log, Progress* progress) {
    const bool compressed = rollout_file::is_compressed(source);
    auto opened = incremental::open_source(source);
    if (!opened) {
        return fail(fmt::format("Failed to read file: {}", opened.error()));
    }
    // A fork's copy of its parent is told by the parent's own records when they are on disk.
    std::shared_ptr<const converter::ParentRecords> parent;
    if (const auto forked_from = read_header(source).forked_from; forked_from && *forked_from != session_id) {
        parent = parent_records(source, *forked_from);
    }
    // Nearly no rollout rolls back: it is read once on that guess, and one that does is read
    // again knowing which lines its rollbacks undid (what the first reading reported stays told).
    std::size_t lines_read = 0;
    if (auto converted =
            TRY(convert_pass(source, *opened, compressed, session_id, log, progress, nullptr, parent, lines_read))) {
        return std::move(*converted);
    }
    auto rolled_back = rolled_back_lines(source, compressed);
    if (!rolled_back) {
        return fail(fmt::format("Failed to read file: {}", rolled_back.error()));
    }
    auto converted =
        TRY(convert_pass(source, *opened, compressed, session_id, log, progress, &*rolled_back, parent, lines_read));
    return std::move(*converted);
}

// Converts only what was appended since the last call; nothing when that cannot be vouched for.
Result<std::optional<CanonicalFile>> try_append(Progress& progress, const Path& source, std::string_view session_id) {
    auto opened = progress.checkpoint.reopen(source, session_id);
    if (!opened) {
        return std::nullopt;
    }
    incremental::Checkpoint next = progress.checkpoint;
    LineState state = progress.committed.continued();
    Output out;
    out.has_lines = next.committed_out_size > 0;
    // A rollback takes back lines already written: the whole file is converted again.
    bool rolls_back = false;
    rollout_file::Pieces pieces;
    pieces.lines = [&](std::string_view lines) -> Result<bool> {
        if (mentions_rollback(lines)) {
            rolls_back = true;
            return false;
        }
        const std::uint64_t before = out.total();
        convert_lines(lines, state, out, LineLog::Watch);
        next.commit(lines, out.total() - before);
        return true;
    };
    pieces.tail = [&](std::string_view tail) -> Result<void> {
        if (mentions_rollback(tail)) {
            rolls_back = true;
        } else if (!tessaroke::common::is_blank(tail)) {
            LineState unfinished = state.continued();
            convert_lines(tail, unfinished, out, LineLog::Watch);
        }
        return {};
    };
    pieces.skipped = [&](const providers::common::line_pieces::SkippedLine& line) -> Result<bool> {
        note_skipped(source, state.line_number + 1, true);
        if (line.complete) {
            ++state.line_number;
            next.commit_skipped(line.bytes, line.first, line.last);
        }
        return true;
    };
    TRY(rollout_file::read_pieces(opened->fd, false, next.committed_offset, pieces));
    if (rolls_back || !TRY(next.append(out.text))) {
        return std::nullopt;  // replaced or changed since the check
    }
    progress.checkpoint = std::move(next);
    progress.committed.absorb(std::move(state));
    return CanonicalFile{progress.checkpoint.canonical_path, progress.checkpoint.canonical.size};
}

}  // namespace

namespace {

std::optional<std::string> uuid_in(std::string_view stem) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t dash = stem.find('-', at);
        parts.push_back(stem.substr(at, dash == std::string::npos ? std::string::npos : dash - at));
        if (dash == std::string::npos) {
            break;
        }
        at = dash + 1;
    }
    for (std::size_t first = 0; first + 5 <= parts.size(); ++first) {
        const char* begin = parts[first].data();
        const char* end = parts[first + 4].data() + parts[first + 4].size();
        const std::string_view run(begin, static_cast<std::size_t>(end - begin));
        if (is_uuid_text(run)) {
            return std::string(run);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> session_id_from_name(const std::filesystem::path& rollout) {
    const auto stem = providers::common::path_filter::stem(rollout_file::plain_name(rollout));
    if (!stem) {
        return std::nullopt;
    }
    if (auto id = uuid_in(*stem)) {
        return id;
    }
    // A reverted thread's copy: "...-<thread id>_<rollout id>"; the thread is the session.
    const auto underscore = stem->find('_');
    return underscore == std::string::npos ? std::nullopt : uuid_in(std::string_view(*stem).substr(0, underscore));
}

Header read_header(const std::filesystem::path& rollout) {
    Header header;
    auto opened = incremental::open_source(rollout);
    if (!opened) {
        return header;
    }
    std::size_t looked_at = 0;
    bool first_record = true;
    const auto look = [&](std::string_view line) {
        if (looked_at++ == kHeaderLines) {
            return false;
        }
        const auto value = tessaroke::common::parse_record_fast(line);
        if (value && value->is_object()) {
            const auto text_of = [&](std::string_view key) -> std::optional<std::string> {
                if (const auto found = value->find(key); found != value->end() && found->is_string()) {
                    return found->get<std::string>();
                }
                if (const auto payload = value->find("payload"); payload != value->end() && payload->is_object()) {
                    if (const auto found = payload->find(key == "sessionId" ? "id" : key);
                        found != payload->end() && found->is_string()) {
                        return found->get<std::string>();
                    }
                }
                return std::nullopt;
            };
            if (first_record) {
                header.forked_from = text_of("forked_from_id");
                providers::common::git_facts::fill_git_facts(header, *value, kGitPlaces);
                first_record = false;
            }
            if (!header.session_id) {
                header.session_id = text_of("sessionId");
            }
            // The older layout's bare header: an "id" with no record type.
            if (!header.session_id && !value->contains("type") && !value->contains("payload")) {
                header.session_id = text_of("id");
            }
            if (!header.cwd) {
                header.cwd = text_of("cwd");
            }
            if (!header.cwd) {
                header.cwd = environment_cwd_of(*value);
            }
        }
        return !(header.session_id && header.cwd);
    };
    rollout_file::Pieces pieces;
    pieces.first_read = rollout_file::kHeadRead;
    pieces.lines = [&](std::string_view lines) -> Result<bool> {
        bool go_on = true;
        tessaroke::common::visit_lines(lines, [&](std::string_view line) { return go_on = look(line); });
        return go_on;
    };
    pieces.tail = [&](std::string_view tail) -> Result<void> {
        if (!tail.empty()) {
            look(tail);
        }
        return {};
    };
    (void)rollout_file::read_pieces(opened->fd, rollout_file::is_compressed(rollout), 0, pieces);
    return header;
}

Result<Conversion> convert_rollout(const std::filesystem::path& source, std::string_view session_id, LineLog log) {
    return convert_whole(source, session_id, log, nullptr);
}

IncrementalConverter::IncrementalConverter(std::size_t kept) : progress_(kept) {}
IncrementalConverter::~IncrementalConverter() = default;
IncrementalConverter::IncrementalConverter(IncrementalConverter&&) noexcept = default;
IncrementalConverter& IncrementalConverter::operator=(IncrementalConverter&&) noexcept = default;

Result<CanonicalFile> IncrementalConverter::convert(const std::filesystem::path& source, std::string_view session_id) {
    const auto writing = sink::lock_session_writes(kProvider, session_id);
    const std::string key = source.string();
    if (auto* found = progress_.find(key); found != nullptr) {
        last_mode_ = Mode::Appended;  // so is one that failed
        auto appended = try_append(*found, source, session_id);
        if (appended && *appended) {
            return std::move(**appended);
        }
        progress_.erase(key);
        if (!appended) {
            return std::unexpected(std::move(appended).error());
        }
    }
    last_mode_ = Mode::Full;
    auto progress = std::make_unique<Progress>();
    auto converted = convert_whole(source, session_id, LineLog::Watch, progress.get());
    if (!converted) {
        return std::unexpected(std::move(converted).error());
    }
    if (progress->checkpoint.vouches()) {
        progress_.put(key, std::move(progress));
    }
    return std::move(converted->file);
}

void IncrementalConverter::forget_all() { progress_.clear(); }

void IncrementalConverter::forget(const std::filesystem::path& source) { progress_.erase(source.string()); }

}  // namespace tessaroke::providers::codex::converter_utils

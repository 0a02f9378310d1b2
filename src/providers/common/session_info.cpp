/*
 * Turns scanned sessions into JSON by two routes that have to agree. to_json builds a tree of
 * values, which to_json_text dumps; to_reply_text skips the tree and has append_reply write each
 * session straight into a string. Both routes refuse a path that is not UTF-8 and share
 * format_time. They part on other invalid text: to_json_text fails, to_reply_text writes
 * replacement characters.
 */
#include "providers/common/session_info.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "common/json.h"
#include "common/time.h"
#include "common/utf8.h"
#include "providers/common/historical_scan.h"

namespace tessaroke::providers::common::session_info {
namespace {

using nlohmann::ordered_json;

// RFC 3339 in UTC with "Z"; a fraction only when non-zero, in 3, 6 or 9 digits.
std::string format_time(DateTime time) {
    std::string text = tessaroke::common::format_rfc3339_auto(time);
    constexpr std::string_view offset = "+00:00";
    if (text.ends_with(offset)) {
        text.replace(text.size() - offset.size(), offset.size(), "Z");
    }
    return text;
}

template <typename T, typename Convert>
ordered_json optional_json(const std::optional<T>& value, Convert convert) {
    // `convert` runs only on a present value; an absent one becomes null, so its key still
    // appears.
    return value ? ordered_json(convert(*value)) : ordered_json(nullptr);
}

Result<std::string> dump(const ordered_json& value) {
    try {
        // Compact, with non-ASCII characters left unescaped; the strict handler throws on invalid
        // UTF-8, which becomes a failed result below.
        return value.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

// A text as the reply's compact writer gives it: valid UTF-8 escaped straight into `out`, the rare
// invalid text through that writer itself, so that its replacement characters are the same.
void append_text(std::string& out, std::string_view text) {
    if (tessaroke::common::is_valid_utf8(text)) {
        tessaroke::common::append_json_string(out, text);
    } else {
        out += tessaroke::common::dump_compact(ordered_json(std::string(text)));
    }
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_text(out, *text);
    } else {
        out += "null";
    }
}

void append_time(std::string& out, const std::optional<DateTime>& time) {
    if (time) {
        tessaroke::common::append_json_string(out, format_time(*time));
    } else {
        out += "null";
    }
}

Result<void> append_reply(std::string& out, const SessionInfo& info) {
    // Checked before anything is written, so the path never reaches the replacement branch of
    // append_text.
    if (!tessaroke::common::is_valid_utf8(info.file_path.native())) {
        return fail("path contains invalid UTF-8 characters");
    }
    // The members in to_json's order.
    out += '{';
    const auto key = [&](std::string_view name) {
        // The text ends in '{' only before the first member. Every value written later ends in a
        // quote, a digit or the "l" of null, so the last character is enough to decide on the
        // comma.
        out += out.back() == '{' ? "\"" : ",\"";
        out += name;
        out += "\":";
    };
    // Pointers keep the strings from being copied into the list. The keys are written unescaped,
    // so a new one must need no escaping.
    for (const auto& [name, text] : {std::pair<std::string_view, const std::string*>{"provider", &info.provider},
                                     {"project_name", &info.project_name},
                                     {"session_id", &info.session_id},
                                     {"file_path", &info.file_path.native()},
                                     {"file_name", &info.file_name}}) {
        key(name);
        append_text(out, *text);
    }
    key("session_start_time");
    append_time(out, info.session_start_time);
    key("session_end_time");
    append_time(out, info.session_end_time);
    key("duration_ms");
    if (info.duration_ms) {
        fmt::format_to(std::back_inserter(out), "{}", *info.duration_ms);
    } else {
        out += "null";
    }
    key("file_size");
    fmt::format_to(std::back_inserter(out), "{}", info.file_size);
    for (const auto& [name, text] : {std::pair<std::string_view, const std::optional<std::string>*>{"content", &info.content},
                                     {"cwd", &info.cwd},
                                     {"project_hash", &info.project_hash}}) {
        key(name);
        append_optional_text(out, *text);
    }
    out += '}';
    return {};
}

}  // namespace

Result<ordered_json> to_json(const SessionInfo& info) {
    if (!tessaroke::common::is_valid_utf8(info.file_path.native())) {
        return fail("path contains invalid UTF-8 characters");
    }
    const auto same = [](const auto& value) { return value; };
    // ordered_json keeps insertion order, so the assignments below fix the order of the keys. A
    // member added, moved or renamed here needs the same change in append_reply, or the two forms
    // drift apart.
    ordered_json out = ordered_json::object();
    out["provider"] = info.provider;
    out["project_name"] = info.project_name;
    out["session_id"] = info.session_id;
    out["file_path"] = info.file_path.native();
    out["file_name"] = info.file_name;
    out["session_start_time"] = optional_json(info.session_start_time, format_time);
    out["session_end_time"] = optional_json(info.session_end_time, format_time);
    out["duration_ms"] = optional_json(info.duration_ms, same);
    out["file_size"] = info.file_size;
    out["content"] = optional_json(info.content, same);
    out["cwd"] = optional_json(info.cwd, same);
    out["project_hash"] = optional_json(info.project_hash, same);
    return out;
}

Result<ordered_json> to_json(const std::vector<SessionInfo>& infos) {
    ordered_json out = ordered_json::array();
    for (const auto& info : infos) {
        // The first session that fails ends the whole conversion; no partial array is returned.
        out.push_back(TRY(to_json(info)));
    }
    return out;
}

Result<std::string> to_json_text(const SessionInfo& info) { return dump(TRY(to_json(info))); }
Result<std::string> to_json_text(const std::vector<SessionInfo>& infos) { return dump(TRY(to_json(infos))); }

Result<std::string> to_reply_text(const std::vector<SessionInfo>& infos) {
    // Pieces of a few hundred sessions written on the scan's workers, then joined in order.
    constexpr std::size_t kPiece = 512;
    // About what a session's members take without content, so that a piece grows seldom.
    constexpr std::size_t kPerSession = 560;
    // Rounds up: 1100 sessions make (1100 + 511) / 512 = 3 pieces, the last holding sessions 1024
    // to 1099. An empty list makes none, and the reply is "[]".
    const std::size_t count = (infos.size() + kPiece - 1) / kPiece;
    std::vector<std::string> pieces(count);
    std::vector<std::optional<std::string>> errors(count);
    std::atomic<std::size_t> next{0};
    historical_scan::on_workers(count, [&] {
        // The shared counter gives each piece to exactly one worker. Both vectors already have
        // their full size and a worker touches only slot `p`, so no lock is needed.
        for (std::size_t p = next++; p < count; p = next++) {
            std::string& out = pieces[p];
            const std::size_t end = std::min(infos.size(), (p + 1) * kPiece);
            out.reserve((end - p * kPiece) * kPerSession);
            for (std::size_t i = p * kPiece; i < end; ++i) {
                // Tests the index in the whole list, not in the piece: piece 1 starts at session
                // 512 and so opens with a comma, which lets the pieces be joined with nothing
                // between them.
                if (i > 0) {
                    out += ',';
                }
                if (auto written = append_reply(out, infos[i]); !written) {
                    // Gives up this piece only; other workers carry on, and the error waits in its
                    // slot until the pieces are gone through in order.
                    errors[p] = std::move(written.error());
                    break;
                }
            }
        }
    });
    // Starts at 2 for the brackets, so the reservation below fits the whole reply and joining does
    // not reallocate.
    std::size_t size = 2;
    for (std::size_t p = 0; p < count; ++p) {
        if (errors[p]) {
            return fail(std::move(*errors[p]));  // the first session's error, as in order
        }
        size += pieces[p].size();
    }
    std::string text;
    text.reserve(size);
    text += '[';
    for (const std::string& piece : pieces) {
        text += piece;
    }
    text += ']';
    return text;
}

}  // namespace tessaroke::providers::common::session_info

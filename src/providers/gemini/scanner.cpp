#include "providers/gemini/scanner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "common/fast_json.h"
#include "common/files.h"
#include "common/time.h"
#include "common/utf8.h"
#include "database/sessions.h"
#include "providers/common/historical_scan.h"
#include "providers/common/startup_scan.h"
#include "providers/common/path_filter.h"
#include "providers/common/source_signature.h"
#include "providers/gemini/converter.h"
#include "providers/gemini/fast_converter.h"
#include "providers/gemini/legacy_hashes.h"
#include "providers/gemini/parser.h"
#include "providers/gemini/utils.h"

namespace tessaroke::providers::gemini::scanner {
namespace {

using Path = std::filesystem::path;
using common::session_info::DateTime;
using common::session_info::SessionInfo;
namespace historical_scan = providers::common::historical_scan;

std::optional<DateTime> parse_time(const std::string& text) {
    const auto millis = tessaroke::common::parse_rfc3339_millis(text);
    if (!millis) {
        return std::nullopt;
    }
    return DateTime(std::chrono::milliseconds(*millis));
}

Result<SessionInfo> process_session(const historical_scan::Candidate& candidate,
                                    const std::vector<std::string>& known_folders,
                                    converter::StartUpConversions* left) {
    auto converted = converter::convert_session_file(candidate.source, candidate.session_id, &known_folders, left);
    if (!converted) {
        const auto& failure = converted.error();
        switch (failure.stage) {
            case converter::Stage::Read:
                return fail(fmt::format("Failed to read file: {}", failure.cause));
            case converter::Stage::Parse:
                return fail(fmt::format("Failed to parse Gemini session JSON: {}", failure.cause));
            case converter::Stage::Convert:
                break;
        }
        return fail(fmt::format("Failed to convert to canonical format: {}", failure.text));
    }
    const auto& session = converted->session;
    SessionInfo info;
    info.provider = converter::kProvider;
    info.project_name = std::move(converted->project_name);
    info.session_id = candidate.session_id;
    info.file_name = candidate.session_id + ".jsonl";
    info.session_start_time = parse_time(session.start_time);
    info.session_end_time = parse_time(session.last_updated);
    if (info.session_start_time && info.session_end_time) {
        info.duration_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(*info.session_end_time - *info.session_start_time)
                .count();
    }
    info.file_size = converted->size;
    info.file_path = std::move(converted->path);
    info.cwd = std::move(converted->cwd);
    info.project_hash = session.project_hash;
    return info;
}

bool is_selected(const std::string& name, const std::optional<std::vector<std::string>>& selected) {
    return !selected || (tessaroke::common::is_valid_utf8(name) &&
                         std::find(selected->begin(), selected->end(), name) != selected->end());
}

std::filesystem::file_time_type modified(const Path& path) {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(path, error);
    return error ? std::filesystem::file_time_type::min() : time;
}

// The sources of the sessions a watcher would keep, those written last: only they are read
// the watcher's way on its start-up pass.
std::unordered_set<std::string> written_last(const std::vector<historical_scan::Candidate>& candidates) {
    std::vector<std::pair<std::filesystem::file_time_type, const Path*>> by_time;
    by_time.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        by_time.emplace_back(modified(candidate.source), &candidate.source);
    }
    const std::size_t kept = std::min(by_time.size(), providers::common::session_cache::kKeptSessions);
    std::partial_sort(by_time.begin(), by_time.begin() + static_cast<std::ptrdiff_t>(kept), by_time.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::unordered_set<std::string> chosen;
    for (std::size_t i = 0; i < kept; ++i) {
        chosen.insert(by_time[i].second->native());
    }
    return chosen;
}

// The copy a session is read from: the log over the legacy document, then the newer file.
bool preferred(const Path& candidate, const Path& chosen) {
    const bool candidate_log = candidate.extension() == ".jsonl";
    const bool chosen_log = chosen.extension() == ".jsonl";
    if (candidate_log != chosen_log) {
        return candidate_log;
    }
    return modified(candidate) >= modified(chosen);
}

// Every folder in a chats folder, by name, with the logs in it: "[]" for none.
std::string sub_agent_folders(const Path& chats) {
    std::vector<Path> folders;
    std::error_code error;
    for (std::filesystem::directory_iterator it(chats, error), end; !error && it != end; it.increment(error)) {
        std::error_code type_error;
        if (it->is_directory(type_error) && !type_error) {
            folders.push_back(it->path());
        }
    }
    if (folders.empty()) {
        return "[]";
    }
    std::sort(folders.begin(), folders.end());
    std::string signed_folders;
    for (const auto& folder : folders) {
        signed_folders += fmt::format("{} {} ", folder.filename().native(),
                                      providers::common::source_signature::of_folder(folder, [](const Path& file) {
                                          return utils::is_sub_agent_file_name(file);
                                      }));
    }
    return signed_folders;
}

// The project hash a session's header records, for a session taken from its row unread: a log's
// first line is its header, a legacy document (or a log that starts otherwise) is read whole.
// `text` is the caller's room for it, kept from one file to the next.
std::optional<std::string> recorded_project_hash(const Path& source, std::string& text) {
    const bool log = source.extension() == ".jsonl";
    if (log) {
        if (const auto header = historical_scan::read_first_record(source)) {
            if (auto hash = historical_scan::text_at(*header, {"projectHash"})) {
                return hash;
            }
        }
    }
    // With the fast reader's padding after it, the text is parsed where it is.
    if (!tessaroke::common::read_utf8_text(source, text, simdjson::SIMDJSON_PADDING)) {
        return std::nullopt;
    }
    // A document the fast reader takes has the header the parser reads (a message that does not
    // read is only left out by it), without a tree built of the whole document.
    if (!log) {
        if (const auto fast = fast_converter::FastSession::read(text, false, text.capacity() - text.size())) {
            return fast->header().project_hash;
        }
    }
    auto session = parser::parse_session_text(source, text);
    return session ? std::optional<std::string>(std::move(session->project_hash)) : std::nullopt;
}

// The hash a conversion took from a legacy document read by itself (not its log's, which a
// document beside its log gives way to) is what the document's own reading gives.
void keep_converted_hash(const historical_scan::Candidate& candidate, const Result<SessionInfo>& info) {
    if (info && info->project_hash && candidate.signature && candidate.source.extension() != ".jsonl" &&
        converter::session_source(candidate.source) == candidate.source) {
        legacy_hashes::keep(candidate.source, *candidate.signature, *info->project_hash);
    }
}

}  // namespace

Result<std::vector<SessionInfo>> scan_sessions_filtered(const Path& home,
                                                        const std::optional<std::vector<std::string>>& selected,
                                                        converter::StartUpConversions* left) {
    const Path tmp = home / "tmp";
    std::error_code error;
    if (!std::filesystem::exists(tmp, error)) {
        return std::vector<SessionInfo>{};
    }
    std::filesystem::directory_iterator it(tmp, error);
    if (error) {
        return fail(fmt::format("Failed to read Gemini tmp directory: {}", error.message()));
    }
    std::vector<historical_scan::Candidate> candidates;
    std::unordered_map<std::string, std::size_t> by_session;
    std::unordered_set<std::string> listed;  // every session file found, whichever copy a session takes
    // Sessions recorded under their file's stem move to their own id before anything is taken
    // from their rows; the recorded ids are looked up once, and only while a file needs them.
    std::optional<std::unordered_set<std::string>> recorded_ids;
    const auto moved_from_file_names = [&](const Path& file, const std::string& session_id) {
        if (session_id == providers::common::path_filter::stem_or_unknown(file)) {
            return;
        }
        if (!recorded_ids) {
            const auto ids = database::get_session_ids(converter::kProvider);
            recorded_ids.emplace();
            if (ids) {
                recorded_ids->insert(ids->begin(), ids->end());
            }
        }
        if (!recorded_ids->empty() && utils::move_file_name_session(file, session_id, &*recorded_ids)) {
            recorded_ids->erase(providers::common::path_filter::stem_or_unknown(file));  // its copies: nothing left
        }
    };
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        const std::string name = it->path().filename().string();
        std::error_code type_error;
        if (name == "bin" || !it->is_directory(type_error) || type_error || !is_selected(name, selected)) {
            continue;
        }
        for (auto& file : utils::session_files(it->path() / "chats")) {
            listed.insert(file.native());
            std::string session_id = utils::session_id_of_file(file);
            moved_from_file_names(file, session_id);
            const auto [at, added] = by_session.try_emplace(session_id, candidates.size());
            if (added) {
                candidates.push_back({tessaroke::common::lossy_utf8(name), std::move(file), std::move(session_id)});
            } else if (preferred(file, candidates[at->second].source)) {
                candidates[at->second].project_name = tessaroke::common::lossy_utf8(name);
                candidates[at->second].source = std::move(file);
            }
        }
    }
    // A session's folder is inferred from the files that name the root's folders as well as
    // from its own log and its sub-agents' logs.
    namespace signature = providers::common::source_signature;
    std::string folders = signature::of_file(home / "projects.json") + " " +
                          signature::of_file(home / "trustedFolders.json");
    for (std::filesystem::directory_iterator roots(tmp, error), end; !error && roots != end; roots.increment(error)) {
        folders += " " + signature::of_file(roots->path() / ".project_root");
    }
    // A session's sub-agent logs lie in a folder named by the id inside its log, which is not
    // read here: every sub-agent folder of its chats folder is signed, so that a sub-agent log
    // added or grown is never missed (it converts that folder's sessions again).
    std::unordered_map<std::string, std::string> agents_of_chats;
    for (auto& candidate : candidates) {
        const Path chats = candidate.source.parent_path();
        auto [agents, added] = agents_of_chats.try_emplace(chats.native());
        if (added) {
            agents->second = sub_agent_folders(chats);
        }
        candidate.signature = fmt::format("{} {} {}", signature::of_file(candidate.source), agents->second, folders);
    }
    // Read once, with the signatures above, rather than again for every session.
    const auto known_folders = utils::known_project_folders(home);
    const std::unordered_set<std::string> followed = left != nullptr ? written_last(candidates) : std::unordered_set<std::string>{};
    auto sessions = historical_scan::run({std::string(converter::kProvider), "Gemini", "Failed to parse Gemini session"},
                                         candidates, [&](const historical_scan::Candidate& candidate) {
                                             auto info = process_session(
                                                 candidate, known_folders,
                                                 followed.contains(candidate.source.native()) ? left : nullptr);
                                             keep_converted_hash(candidate, info);
                                             return info;
                                         });
    if (left != nullptr) {
        providers::common::startup_scan::pass_over_unchanged(
            *left, sessions, candidates,
            [known = std::make_shared<const std::vector<std::string>>(known_folders)](
                const historical_scan::Candidate& candidate, converter::StartUpConversions& into) {
                (void)process_session(candidate, *known, &into);
            });
    }
    // The reply carries every session's project hash, those taken from their rows included. A
    // legacy document's is known when it was kept for the document as it is signed now; the rest
    // is read on the scan's workers, each of which keeps its room from one document to the next.
    std::vector<std::pair<SessionInfo*, const historical_scan::Candidate*>> unhashed;
    for (auto& info : sessions) {
        const auto at = by_session.find(info.session_id);
        if (!info.recorded || info.project_hash || at == by_session.end()) {
            continue;
        }
        const auto& candidate = candidates[at->second];
        auto kept = candidate.signature && candidate.source.extension() != ".jsonl"
                        ? legacy_hashes::find(candidate.source, *candidate.signature)
                        : std::nullopt;
        if (kept) {
            info.project_hash = std::move(kept);
        } else {
            unhashed.emplace_back(&info, &candidate);
        }
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failed(unhashed.size());
    historical_scan::on_workers(unhashed.size(), [&] {
        std::string text;
        for (std::size_t i = next++; i < unhashed.size(); i = next++) {
            try {
                unhashed[i].first->project_hash = recorded_project_hash(unhashed[i].second->source, text);
            } catch (...) {
                failed[i] = std::current_exception();
            }
        }
        tessaroke::common::release_view_parser();
    });
    // The first session's, raised to the caller as when they were read on its own thread.
    if (const auto first = std::ranges::find_if(failed, [](const auto& error) { return error != nullptr; });
        first != failed.end()) {
        std::rethrow_exception(*first);
    }
    // What a document's reading gave holds while it is signed the same; a document that is gone
    // needs nothing kept.
    for (const auto& [info, candidate] : unhashed) {
        if (info->project_hash && candidate->signature && candidate->source.extension() != ".jsonl") {
            legacy_hashes::keep(candidate->source, *candidate->signature, *info->project_hash);
        }
    }
    legacy_hashes::drop_gone(tmp, [&](const std::string& name) { return name != "bin" && is_selected(name, selected); },
                             listed);
    legacy_hashes::save();
    return sessions;
}

void forget_converted_hashes() { legacy_hashes::forget(); }

}  // namespace tessaroke::providers::gemini::scanner

/*
 * Records how far a growing file was converted and decides whether the next conversion may go on
 * from there. A whole conversion commits its complete lines first and then calls start, which
 * takes the output file's facts from disk. Later, reopen checks both files and hands back the open
 * source for read_from; append or replace_tail then write, and commit moves the offsets on. While
 * the output's size differs from committed_out_size, tail_written is set and reopen gives nothing.
 */
#include "providers/common/incremental_conversion.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tessaroke::providers::common::incremental_conversion {
namespace {

using tessaroke::common::file_facts;

// How much of the transcript's start, and of its bytes just before the converted part, is
// compared on the next call. Both hold whole lines with their unique ids in any real transcript.
constexpr std::size_t kGuardBytes = 4096;

// Grows until it holds kGuardBytes and is fixed from then on: with 4000 bytes held and 500 added,
// only the first 96 are taken.
std::string head_of(std::string_view previous_head, std::string_view added) {
    if (previous_head.size() >= kGuardBytes) {
        return std::string(previous_head);
    }
    return std::string(previous_head) + std::string(added.substr(0, kGuardBytes - previous_head.size()));
}

// Keeps the end of both texts joined: 4000 bytes held and 500 added drop the oldest 404.
std::string guard_before(std::string_view previous_guard, std::string_view added) {
    if (added.size() >= kGuardBytes) {
        return std::string(added.substr(added.size() - kGuardBytes));
    }
    std::string guard = std::string(previous_guard) + std::string(added);
    return guard.size() > kGuardBytes ? guard.substr(guard.size() - kGuardBytes) : guard;
}

}  // namespace

Result<Source> open_source(const std::filesystem::path& path) {
    auto file = TRY(tessaroke::common::open_regular_file(path));
    return Source{.fd = std::move(file.fd), .facts = file_facts(file.info)};
}

Result<std::string> read_from(const tessaroke::common::UniqueFd& fd, std::uint64_t offset, std::uint64_t size_hint,
                              std::uint64_t limit) {
    std::string content;
    // The hint only sizes the buffer. The loop reads until a read gives nothing, so bytes written
    // after the hint was taken are included.
    if (size_hint > offset) {
        content.reserve(static_cast<std::size_t>(std::min(size_hint - offset, limit)));
    }
    char chunk[65536];
    for (std::uint64_t at = offset;;) {
        const std::size_t n = TRY(tessaroke::common::described(tessaroke::common::pread(fd.get(), chunk, at)));
        if (n == 0) {
            break;
        }
        if (content.size() + n > limit) {
            return fail(fmt::format("more than {} bytes were appended", limit));
        }
        content.append(chunk, n);
        at += n;
    }
    return content;
}

// Text without a line feed gives 0, so none of it counts as complete; "ab", a line feed and "cd"
// give 3.
std::size_t complete_length(std::string_view text) {
    const std::size_t last = text.rfind('\n');
    return last == std::string_view::npos ? 0 : last + 1;
}

bool Checkpoint::start(std::string_view session, const std::filesystem::path& written, std::uint64_t written_size,
                       const tessaroke::common::FileFacts& source_facts) {
    const auto facts = file_facts(written);
    if (!facts || facts->size != written_size) {
        forget();
        return false;
    }
    session_id = std::string(session);
    canonical_path = written;
    source = source_facts;
    canonical = *facts;
    // Needs the commits made before this call: with 900 bytes committed and 1000 on disk, the last
    // 100 belong to an unfinished line.
    tail_written = canonical.size != committed_out_size;
    return true;
}

void Checkpoint::commit(std::string_view source_bytes, std::uint64_t out_bytes) {
    head = head_of(head, source_bytes);
    guard = guard_before(guard, source_bytes);
    committed_offset += source_bytes.size();
    committed_out_size += out_bytes;
    // A write raises canonical.size first and sets the flag; committing the same number of bytes
    // evens the two sizes and clears it.
    tail_written = canonical.size != committed_out_size;
}

void Checkpoint::commit_skipped(std::uint64_t source_bytes, std::string_view first, std::string_view last) {
    // The line starts where the converted bytes end, so its first bytes continue the head; its
    // last bytes end just before the new offset.
    head = head_of(head, first);
    guard = guard_before(guard, last);
    // Neither output size changes here, so tail_written keeps its value.
    committed_offset += source_bytes;
}

std::optional<Source> Checkpoint::reopen(const std::filesystem::path& path, std::string_view session) const {
    if (!vouches() || session_id != session || tail_written) {
        return std::nullopt;
    }
    if (file_facts(canonical_path) != canonical) {
        return std::nullopt;  // written or removed by someone else (a historical scan, say)
    }
    auto opened = open_source(path);
    if (!opened) {
        return std::nullopt;
    }
    const auto& facts = opened->facts;
    if (facts.device != source.device || facts.inode != source.inode || facts.size < committed_offset) {
        return std::nullopt;
    }
    // A failed or short read counts as a difference, so doubt leads to a whole conversion.
    const auto same_bytes = [&](std::uint64_t at, const std::string& expected) {
        std::string seen(expected.size(), '\0');
        const auto got = tessaroke::common::pread(opened->fd.get(), seen, at);
        return got && *got == seen.size() && seen == expected;
    };
    // The subtraction cannot wrap: commit adds at least as many bytes to the offset as to the
    // guard.
    if (!same_bytes(0, head) || !same_bytes(committed_offset - guard.size(), guard)) {
        return std::nullopt;  // rewritten in place
    }
    // The caller gets the descriptor that was just compared, so a path replaced meanwhile does not
    // change what it reads.
    return std::move(*opened);
}

Result<bool> Checkpoint::append(std::string_view bytes) {
    // Nothing is written or compared here, so true does not show that the file is still unchanged.
    if (bytes.empty()) {
        return true;
    }
    return written(tessaroke::common::append_if_unchanged(canonical_path, canonical, bytes));
}

Result<bool> Checkpoint::replace_tail(std::uint64_t keep, std::string_view bytes) {
    if (keep == canonical.size) {
        return append(bytes);
    }
    return written(tessaroke::common::replace_tail_if_unchanged(canonical_path, canonical, keep, bytes));
}

Result<bool> Checkpoint::written(Result<std::optional<tessaroke::common::FileFacts>> appended) {
    if (!appended) {
        forget();
        return std::unexpected(std::move(appended).error());
    }
    // The old facts stay in place, so a later reopen compares them with the disk again.
    if (!*appended) {
        return false;
    }
    canonical = **appended;
    tail_written = canonical.size != committed_out_size;
    return true;
}

}  // namespace tessaroke::providers::common::incremental_conversion

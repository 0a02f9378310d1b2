#pragma once
// A rollout's bytes read in pieces of whole lines, from a plain file or from the zstd file
// Codex compresses an idle rollout into, so that no rollout is ever held whole: only the
// longest line is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/fd.h"
#include "providers/common/line_pieces.h"
#include "result.h"

namespace tessaroke::providers::codex::rollout_file {

// "x.jsonl.zst" is read as "x.jsonl": the plain name, and whether a path is a compressed one.
bool is_compressed(const std::filesystem::path& path);
// The rollout files are these two: ".jsonl", and ".jsonl.zst" when no plain twin exists.
bool is_rollout(const std::filesystem::path& path);
// The plain name of a rollout (the ".zst" taken off).
std::filesystem::path plain_name(const std::filesystem::path& path);

using Pieces = providers::common::line_pieces::Pieces;

// What a reader of a rollout's first lines reads first (Pieces::first_read): the header lines
// are a few kilobytes, the rollout often megabytes.
inline constexpr std::size_t kHeadRead = 16 * 1024;

// Reads from `offset` (0 for a compressed file) to the end of the file as it is now, handing
// each piece on. `fd` is an open regular file. Errors are the system's or zstd's text.
Result<void> read_pieces(const tessaroke::common::UniqueFd& fd, bool compressed, std::uint64_t offset,
                         const Pieces& pieces);

}  // namespace tessaroke::providers::codex::rollout_file

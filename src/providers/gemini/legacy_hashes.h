#pragma once
// The project hashes of legacy documents, kept so that a scan that takes a document's session
// from its row need not read the whole document for its hash again. A document's "projectHash"
// is the later of its top-level object's, so only a whole reading tells it; once told, it holds
// for as long as the document is signed the same.
//
// They live in this process and in a record in the cache folder, so that a restart finds them
// too. The record only ever spares a reading: an entry is taken only for the very signature it
// was kept with, and a record that is missing, stale, unreadable or of another form is read as
// holding nothing (each document is then read, as it would be without it).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tessaroke::providers::gemini::legacy_hashes {

// The hash kept for the document at `source` when it was signed `signature`; none otherwise.
// The first look of a process (or after forget()) reads the record in.
std::optional<std::string> find(const std::filesystem::path& source, std::string_view signature);

// Keeps the hash the document at `source` has while signed `signature`.
void keep(const std::filesystem::path& source, std::string_view signature, std::string_view hash);

// Drops the entries of the documents that are gone from the chats folders of a Gemini tmp
// folder: those at <tmp>/<project>/chats/<file> for a project that `scanned` accepts by name
// whose path is not in `listed` (the session files the scan found there).
void drop_gone(const std::filesystem::path& tmp, const std::function<bool(const std::string&)>& scanned,
               const std::unordered_set<std::string>& listed);

// Writes the record when entries were kept or dropped since it was last read or written;
// atomically, so a crash leaves the old record or the new one. A failure leaves it as it was.
void save();

// Forgets every entry held in this process, as a new process starts: the next look reads the
// record again.
void forget();

// Where the record is: the cache folder's; none without a home folder.
std::optional<std::filesystem::path> record_path();

}  // namespace tessaroke::providers::gemini::legacy_hashes

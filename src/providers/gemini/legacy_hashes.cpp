/*
 * Keeps one map per process from a document's path to the digest of its signature and its hash,
 * backed by a JSON record on disk. The free functions at the end go to one static object, whose
 * lookups and changes load the record first, under the mutex. A change only raises a flag; nothing
 * reaches the disk until save() runs and finds it raised. An entry answers only when the digest of
 * the asked signature equals the stored one, so a document signed anew misses until its hash is
 * kept again.
 */
#include "providers/gemini/legacy_hashes.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/files.h"
#include "common/json.h"
#include "common/utf8.h"
#include "database/connection.h"
#include "paths/paths.h"

namespace tessaroke::providers::gemini::legacy_hashes {
namespace {

using Path = std::filesystem::path;

// The record's form: a record of another form holds nothing for this one.
constexpr int kForm = 1;

struct Entry {
    std::string signature;  // the SHA-256 of the signature the document had, which can run long
    std::string hash;
};

class Hashes {
public:
    std::optional<std::string> find(const Path& source, std::string_view signature) {
        // Digested before the lock is taken, so a long signature does not hold up other threads.
        const std::string digest = tessaroke::common::sha256_hex(signature);
        const std::lock_guard lock(mutex_);
        load();
        if (const auto found = entries_.find(source.native()); found != entries_.end() && found->second.signature == digest) {
            return found->second.hash;
        }
        return std::nullopt;
    }

    void keep(const Path& source, std::string_view signature, std::string_view hash) {
        Entry entry{tessaroke::common::sha256_hex(signature), std::string(hash)};
        const std::lock_guard lock(mutex_);
        load();
        // `entry` is copied here, not moved, so it is still whole for the comparison and the
        // assignment below.
        auto [at, added] = entries_.try_emplace(source.native(), entry);
        // Keeping what is held already leaves the flag alone, so a scan that learns nothing new
        // causes no write.
        if (!added && at->second.signature == entry.signature && at->second.hash == entry.hash) {
            return;
        }
        at->second = std::move(entry);
        changed_ = true;
    }

    void drop_gone(const Path& tmp, const std::function<bool(const std::string&)>& scanned,
                   const std::unordered_set<std::string>& listed) {
        const std::lock_guard lock(mutex_);
        load();
        // `|=` keeps a change still waiting to be saved. With `tmp` /t, the entry
        // /t/abc/chats/s.json is asked about as project "abc"; a path of another depth or folder
        // stays. Paths are compared by their elements, so `tmp` must be spelled as it was in the
        // kept paths.
        changed_ |= std::erase_if(entries_, [&](const auto& item) {
                        const Path path(item.first);
                        const Path chats = path.parent_path();
                        return chats.filename() == "chats" && chats.parent_path().parent_path() == tmp &&
                               scanned(chats.parent_path().filename().string()) && !listed.contains(item.first);
                    }) > 0;
    }

    void save() {
        // One writer at a time, each writing what it holds when it starts: the last record
        // written holds the last entries kept.
        const std::lock_guard saving(save_mutex_);
        const auto path = record_path();
        std::string text;
        {
            const std::lock_guard lock(mutex_);
            if (!changed_ || !path) {
                return;
            }
            text = record_text();
            // Cleared under the same lock that took the text: a keep() that comes during the write
            // raises the flag again and is not lost.
            changed_ = false;
        }
        // Written without mutex_, so lookups go on meanwhile. Where both mutexes are held,
        // save_mutex_ was taken first; keep that order, or two threads can block each other.
        if (!tessaroke::common::create_dirs(path->parent_path(), 0700) ||
            !tessaroke::common::write_file_atomic(*path, text, 0600)) {
            const std::lock_guard lock(mutex_);
            changed_ = true;  // tried again after the next scan
        }
    }

    void forget() {
        const std::lock_guard lock(mutex_);
        entries_.clear();
        loaded_.clear();
        changed_ = false;
    }

private:
    // Reads the record where it is now (a test's home moves it) once; entries held already are
    // newer than the record's.
    void load() {
        // The caller holds mutex_. The path is marked before the reading, so a missing or broken
        // record is not tried again at every lookup.
        const auto path = record_path();
        if (!path || !loaded_.insert(path->native()).second) {
            return;
        }
        const auto text = tessaroke::common::read_file(*path);
        if (!text) {
            return;
        }
        const auto record = tessaroke::common::parse_strict(*text);
        if (!record || !record->is_object()) {
            return;
        }
        const auto form = record->find("form");
        const auto documents = record->find("documents");
        if (form == record->end() || !form->is_number_integer() || form->get<std::int64_t>() != kForm ||
            documents == record->end() || !documents->is_array()) {
            return;
        }
        for (const auto& document : *documents) {
            // A row is [path, signature digest, hash]; one of another shape is skipped and the
            // rest still count.
            if (document.is_array() && document.size() == 3 &&
                std::ranges::all_of(document, [](const auto& part) { return part.is_string(); })) {
                entries_.try_emplace(document[0].template get<std::string>(),
                                     Entry{document[1].template get<std::string>(), document[2].template get<std::string>()});
            }
        }
    }

    // The entries by path, so the same entries always give the same bytes. A path or hash that
    // is not UTF-8 has no JSON form: its document is read after a restart.
    std::string record_text() const {
        // Pointers into the map, good only while the caller holds mutex_ and nothing is erased.
        std::vector<const std::pair<const std::string, Entry>*> sorted;
        sorted.reserve(entries_.size());
        for (const auto& item : entries_) {
            // dump() throws on a string that is not UTF-8, so such entries are left out
            // beforehand.
            if (tessaroke::common::is_valid_utf8(item.first) && tessaroke::common::is_valid_utf8(item.second.hash)) {
                sorted.push_back(&item);
            }
        }
        std::ranges::sort(sorted, [](const auto* a, const auto* b) { return a->first < b->first; });
        nlohmann::json documents = nlohmann::json::array();
        for (const auto* item : sorted) {
            documents.push_back({item->first, item->second.signature, item->second.hash});
        }
        return nlohmann::json{{"form", kForm}, {"documents", std::move(documents)}}.dump() + "\n";
    }

    // Guards entries_, loaded_ and changed_.
    std::mutex mutex_;
    std::mutex save_mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_set<std::string> loaded_;
    bool changed_ = false;
};

Hashes& hashes() {
    static Hashes held;
    return held;
}

}  // namespace

std::optional<std::string> find(const Path& source, std::string_view signature) {
    return hashes().find(source, signature);
}

void keep(const Path& source, std::string_view signature, std::string_view hash) {
    hashes().keep(source, signature, hash);
}

void drop_gone(const Path& tmp, const std::function<bool(const std::string&)>& scanned,
               const std::unordered_set<std::string>& listed) {
    hashes().drop_gone(tmp, scanned, listed);
}

void save() { hashes().save(); }

void forget() { hashes().forget(); }

// Without a path, load() and save() do nothing and the entries live only in this process.
std::optional<Path> record_path() {
    const auto cache = paths::cache_home();
    if (!cache) {
        return std::nullopt;
    }
    return *cache / database::kAppIdentifier / "gemini-code" / "legacy-project-hashes.json";
}

}  // namespace tessaroke::providers::gemini::legacy_hashes

#pragma once
// The shape every provider's historical scan shares: list the project folders, then convert
// each session found, warn about the ones that fail and count the ones that made it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/provider_config.h"
#include "providers/common/session_info.h"
#include "result.h"

namespace tessaroke::providers::common::historical_scan {

// The folders in `folder` (links to folders count) with valid UTF-8 names and a readable
// modification time of the entry itself, newest first: name, full path, modification time as
// RFC 3339 UTC with "+00:00". Entries that fail a test are skipped silently; hidden folders
// count. The error is the system's text when `folder` cannot be listed.
Result<std::vector<config::ProjectInfo>> list_project_folders(const std::filesystem::path& folder);

// The entry's own modification time (a link's own, not its target's); none when unreadable.
std::optional<std::chrono::system_clock::time_point> own_modification_time(const std::filesystem::path& path);

// The provider's home: `home_directory` ("~" expanded) when it exists, else `default_folder`
// in the user's home folder when that exists; nothing otherwise.
std::optional<std::filesystem::path> find_home(std::string_view home_directory, std::string_view default_folder);

// Whether a project is chosen: every one when `selected` is absent, else those named exactly.
bool is_selected(std::string_view project_name, const std::optional<std::vector<std::string>>& selected);

// The session's start and end from its first and last timestamps (RFC 3339; one that does not
// read stays absent), and its duration in whole milliseconds when both are there.
void set_times(session_info::SessionInfo& info, const std::optional<std::string>& start,
               const std::optional<std::string>& end);

// The times at a line log's two ends, read inward: the first and the last line that reads as a
// record and carries an RFC 3339 time the clock holds. A line that does not read (a torn last
// line, a broken first one) or whose time is outside the clock's range is passed over and
// noted, with its 1-based number; lines without a (readable) time are passed over silently. `timestamp_of` reads one non-blank line: its time, none, or why it does not read.
struct SkippedLine {
    std::size_t number = 0;
    std::string error;
};
struct EndTimes {
    std::optional<std::string> first;
    std::optional<std::string> last;
    std::vector<SkippedLine> skipped;  // in the order met
};
EndTimes find_end_times(std::string_view content,
                        const std::function<Result<std::optional<std::string>>(std::string_view line)>& timestamp_of);

// The non-empty text a record holds under `keys` (object members, outermost first); none when
// a member is missing or not of that kind. For facts a scanner takes from a tool's own record,
// such as the branch it names.
std::optional<std::string> text_at(const nlohmann::json& record, std::initializer_list<std::string_view> keys);
std::optional<std::string> text_at(const nlohmann::json& record, std::span<const std::string_view> keys);

// A line file's first line read as a record, when it ends within its first `limit` bytes and
// reads; none otherwise (the file is never read past `limit`).
std::optional<nlohmann::json> read_first_record(const std::filesystem::path& path, std::size_t limit = 256 * 1024);

// One session source found by a provider's enumeration.
struct Candidate {
    std::string project_name;
    std::filesystem::path source;
    // The session the source becomes, when the enumeration can tell: sources of one session
    // are processed one after another in candidate order, so the last one still wins.
    std::string session_id;
    // What the session is made from (source_signature), taken before anything of it is read.
    // Set, with the session id: a session whose row records this signature and whose canonical
    // file is intact is taken from its row, neither converted nor written again.
    std::optional<std::string> signature;
    // Or, for a signature too large to hold for the whole scan, what takes it: called on the
    // worker just before the candidate is looked at, when `signature` is absent.
    std::function<std::optional<std::string>()> sign;
};

// The candidates `gather` appends for each of `count` sources (a project folder, say), looked at
// on the scan's workers (it must be safe to call from several threads at once for different
// sources), in the order of the sources whatever the number of workers. The provider's recorded
// rows are read meanwhile, for the run of `provider` that follows on this thread.
std::vector<Candidate> gather_candidates(std::string_view provider, std::size_t count,
                                         const std::function<void(std::size_t source, std::vector<Candidate>&)>& gather);

struct ScanTexts {
    std::string provider_id;   // the log the lines go to
    std::string display_name;  // "📊 Found {n} {display name} sessions"
    std::string failure = "Failed to parse session";  // "{failure} {path}: {error}"
    // The WARN line of a failed candidate; empty: "Failed to parse session {path}: {error}".
    std::function<std::string(const Candidate&, const std::string& error)> failure_line = {};
    // The signature of the file of a session another candidate's conversion read (its
    // SessionInfo::named_sessions); empty: such sessions are not taken into the signature.
    std::function<std::string(const Candidate&, const std::string& named)> sign_named = {};
};

// Processes the candidates on a bounded pool of workers (`worker_count()`); `process` must be
// safe to call from several threads at once for different sessions. A candidate unchanged since
// its row was recorded is not processed: its session comes from the row (and counts as found). A failure writes WARN
// "Failed to parse {failed subject} {path}: {error}" and the scan goes on; one because its canonical
// file could not be written writes WARN "⚠ Failed to write session {path}: {file}: {reason}" instead; at the end INFO "📊 Found
// {count} {display name} sessions". The sessions that were processed, in candidate order,
// whatever the number of workers.
std::vector<session_info::SessionInfo> run(
    const ScanTexts& texts, const std::vector<Candidate>& candidates,
    const std::function<Result<session_info::SessionInfo>(const Candidate&)>& process);
// The same for a provider that can tell a candidate's project only once it reads it: nothing
// from `process` drops the candidate silently (not selected), and it is not counted. An
// unchanged session is kept only when the project its row records is in `selected`.
std::vector<session_info::SessionInfo> run_selecting(
    const ScanTexts& texts, const std::vector<Candidate>& candidates,
    const std::function<Result<std::optional<session_info::SessionInfo>>(const Candidate&)>& process,
    const std::optional<std::vector<std::string>>& selected = std::nullopt);


// While it lives, counts the sessions that the scans run on this thread pass over because they
// cannot be read, and apart from them those whose canonical file could not be written (each has
// its WARN line), so the caller can tell the user not all went in, and why. Sources of one
// session count once.
class UnreadTally {
public:
    UnreadTally();
    ~UnreadTally();
    UnreadTally(const UnreadTally&) = delete;
    UnreadTally& operator=(const UnreadTally&) = delete;

    std::uint64_t count() const { return count_; }
    void add(std::uint64_t sessions) { count_ += sessions; }

    std::uint64_t unwritten() const { return unwritten_; }
    // The first write failure's path and reason: "{path}: {reason}".
    const std::string& unwritten_reason() const { return unwritten_reason_; }
    void add_unwritten(std::uint64_t sessions, std::string_view first_reason);

private:
    UnreadTally* outer_;
    std::uint64_t count_ = 0;
    std::uint64_t unwritten_ = 0;
    std::string unwritten_reason_;
};

// The number of workers a scan uses: the processor count unless set.
std::size_t worker_count();
// Runs `work` on as many of those workers as there are `items`, threads of their own, and
// returns once every call has; each call takes items from a counter shared among them. Each
// worker first takes a seat of `worker_seats()`, so the scans of several providers at once run
// no more workers together than one scan alone does.
void on_workers(std::size_t items, const std::function<void()>& work);

// A bound on the threads doing a scan's work at once. A worker keeps what it grew for its
// sessions (parsers sized to the largest record, buffers) until it ends, so what the scans hold
// together follows the number of workers, not the number of scans. Comers take seats in the
// order they came; a seat's holder never waits for another seat, so every comer gets one once
// the workers before it are done.
class WorkerSeats {
public:
    // `seats` 0: worker_count() at each entry.
    explicit WorkerSeats(std::size_t seats) : seats_(seats) {}
    WorkerSeats(const WorkerSeats&) = delete;
    WorkerSeats& operator=(const WorkerSeats&) = delete;

    // A seat, given back as it goes.
    class Held {
    public:
        explicit Held(WorkerSeats& seats) : seats_(&seats) {}
        Held(Held&& other) noexcept : seats_(std::exchange(other.seats_, nullptr)) {}
        Held& operator=(Held&&) = delete;
        ~Held();

    private:
        WorkerSeats* seats_;
    };
    // Waits for a free seat and takes it.
    [[nodiscard]] Held take();

    // The seats taken, and the comers waiting for one, now.
    std::size_t taken() const;
    std::size_t waiting() const;

private:
    std::size_t seats() const;

    const std::size_t seats_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t taken_ = 0;
    std::uint64_t next_ticket_ = 0;  // the next comer's place in the queue
    std::uint64_t serving_ = 0;      // the place that may take a seat next
};
// The seats every scan's workers share.
WorkerSeats& worker_seats();
// Sets it for the scans that start afterwards (0 restores the default); for tests and
// benchmarks that compare thread counts.
void set_worker_count(std::size_t workers);

}  // namespace tessaroke::providers::common::historical_scan

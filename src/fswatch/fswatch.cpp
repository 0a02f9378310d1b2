#include "fswatch/fswatch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.h"

namespace tessaroke::fswatch {

std::string_view kind_name(EventKind kind) {
    switch (kind) {
    case EventKind::Created:
        return "created";
    case EventKind::Modified:
        return "modified";
    case EventKind::Removed:
        return "removed";
    case EventKind::Renamed:
        return "renamed";
    case EventKind::Rescan:
        return "rescan";
    }
    return "unknown";
}

Filter file_name_is(std::string name) {
    return [name = std::move(name)](const std::filesystem::path& path) { return path.filename() == name; };
}

Filter extension_is(std::string extension) {
    return [extension = std::move(extension)](const std::filesystem::path& path) { return path.extension() == extension; };
}

Handler send_to(common::ChannelSender<Notification> sender) {
    return [sender = std::move(sender)](Notification notification) {
        // Nobody listening any more: nothing to do with the notice.
        static_cast<void>(sender.send(std::move(notification)));
    };
}

struct Watcher::Backend {
    virtual ~Backend() = default;
    virtual Result<void> watch(const std::filesystem::path& path, Recursion recursion) = 0;
    virtual Result<void> unwatch(const std::filesystem::path& path) = 0;
    virtual void stop() = 0;
    virtual bool is_running() const = 0;
};

namespace {

using Path = std::filesystem::path;

std::string errno_text(int error) { return common::SysError{error}.text(); }

bool is_within(const Path& path, const Path& base) {
    const std::string& p = path.native();
    const std::string& b = base.native();
    return p == b || (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && (b.ends_with('/') || p[b.size()] == '/'));
}

Path rebase(const Path& path, const Path& from, const Path& to) {
    if (path.native() == from.native()) {
        return to;
    }
    return to / path.native().substr(from.native().size() + (from.native().ends_with('/') ? 0 : 1));
}

// The handler and filter of one watcher, used only on its worker thread and released there.
struct Sink {
    Handler handler;
    Filter filter;

    bool passes(const Event& event) const {
        if (!filter || event.kind == EventKind::Rescan) {
            return true;
        }
        return filter(event.path) || (event.kind == EventKind::Renamed && filter(event.from));
    }

    // Stops at once when the watcher is stopped, from the handler itself included.
    void deliver(std::vector<Notification>& batch, const std::stop_token& stop) {
        for (auto& notification : batch) {
            if (!handler || stop.stop_requested()) {
                break;
            }
            if (notification && !passes(*notification)) {
                continue;
            }
            handler(std::move(notification));
        }
        batch.clear();
    }
};

using common::UniqueFd;

// Runs a worker on a thread of its own and stops it from any thread, once. The worker's state
// is shared with the thread, so the owner may go away while a handler still runs on it.
class WorkerThread {
public:
    ~WorkerThread() {
        if (thread_.joinable() && worker_id_ == std::this_thread::get_id()) {
            thread_.detach();  // destroyed from inside the handler: the thread finishes on its own
        }
    }

    template <typename F>
    void start(F&& body) {
        thread_ = std::jthread(std::forward<F>(body));
        stop_ = thread_.get_stop_source();
        worker_id_ = thread_.get_id();
    }

    // `wake` unblocks the worker. From the worker itself (a handler stopping its own watcher)
    // there is nothing to wait for; from anywhere else the worker has ended on return.
    template <typename Wake>
    void stop(Wake&& wake) {
        stop_.request_stop();
        wake();
        if (worker_id_ == std::this_thread::get_id()) {
            return;
        }
        std::lock_guard lock(join_mutex_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::mutex join_mutex_;
    std::jthread thread_;
    std::stop_source stop_;
    std::thread::id worker_id_;
};

// ---- inotify back end ----

constexpr std::uint32_t kDirMask =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;

struct WatchEntry {
    Path path;
    Path root;
    bool recursive = false;
    bool is_directory = true;
};

struct NotifyState {
    NotifyState(UniqueFd inotify, UniqueFd wake) : inotify_fd(std::move(inotify)), wake_fd(std::move(wake)) {}

    UniqueFd inotify_fd;
    UniqueFd wake_fd;
    std::atomic<bool> running{true};
    Sink sink;

    std::mutex mutex;  // guards the maps below
    std::unordered_map<int, WatchEntry> watches;
    std::map<Path, bool> roots;  // root -> recursive

    // Adds a watch on one folder; with the lock held.
    common::SysResult<void> add_dir_locked(const Path& dir, const Path& root, bool recursive) {
        const int wd = inotify_add_watch(inotify_fd.get(), dir.c_str(), kDirMask);
        if (wd < 0) {
            return std::unexpected(common::SysError{errno});
        }
        watches[wd] = WatchEntry{dir, root, recursive, true};
        return {};
    }

    static std::string watch_error(const Path& dir, const common::SysError& error) {
        if (error.code == ENOSPC) {
            return fmt::format("Failed to watch {}: inotify watch limit reached", dir.string());
        }
        return fmt::format("Failed to watch {}: {}", dir.string(), error.text());
    }

    // Watches `dir` and, when recursive, every folder below it (symbolic links are not followed
    // below the root). A folder below that vanished or cannot be read is passed over; running
    // out of watches is an error. With `found`, every entry met is reported as created: it may
    // have been made before its folder's watch existed.
    Result<void> add_tree_locked(const Path& dir, const Path& root, bool recursive, std::vector<Notification>* found,
                                 bool is_top = true) {
        if (auto added = add_dir_locked(dir, root, recursive); !added) {
            if (is_top || added.error().code == ENOSPC) {
                return fail(watch_error(dir, added.error()));
            }
            return {};
        }
        if (!recursive && !found) {
            return {};
        }
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
        const std::filesystem::directory_iterator end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            const bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
            if (found) {
                found->push_back(Event{EventKind::Created, it->path(), {}, is_dir});
            }
            if (is_dir && recursive) {
                auto added = add_tree_locked(it->path(), root, recursive, found, false);
                if (!added) {
                    if (!found) {
                        return added;
                    }
                    found->push_back(std::unexpected(added.error()));
                }
            }
        }
        return {};
    }

    void remove_under_locked(const Path& base) {
        for (auto it = watches.begin(); it != watches.end();) {
            if (is_within(it->second.path, base)) {
                inotify_rm_watch(inotify_fd.get(), it->first);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    void remove_root_locked(const Path& root) {
        for (auto it = watches.begin(); it != watches.end();) {
            if (it->second.root == root) {
                inotify_rm_watch(inotify_fd.get(), it->first);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
        roots.erase(root);
    }

    struct PendingMove {
        Path path;
        bool is_directory;
        std::size_t order;
    };

    // Turns one read's worth of raw events into notifications; with the lock held.
    void translate_locked(const char* buffer, std::size_t length, std::vector<Notification>& out) {
        std::map<std::uint32_t, PendingMove> moves;  // by cookie
        std::vector<std::optional<Notification>> ordered;  // keeps unpaired moves in place

        for (std::size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
            inotify_event header;
            std::memcpy(&header, buffer + offset, sizeof header);
            const char* name = buffer + offset + sizeof(inotify_event);
            offset += sizeof(inotify_event) + header.len;

            if (header.mask & IN_Q_OVERFLOW) {
                for (const auto& [root, recursive] : roots) {
                    ordered.emplace_back(Event{EventKind::Rescan, root, {}, true});
                }
                continue;
            }
            auto found = watches.find(header.wd);
            if (found == watches.end()) {
                continue;
            }
            if (header.mask & IN_IGNORED) {
                watches.erase(found);
                continue;
            }
            const WatchEntry entry = found->second;
            const bool named = header.len > 0 && name[0] != '\0';
            const Path path = named ? entry.path / std::string(name) : entry.path;
            const bool is_dir = (header.mask & IN_ISDIR) != 0;

            if (header.mask & IN_CREATE) {
                ordered.emplace_back(Event{EventKind::Created, path, {}, is_dir});
                if (is_dir && entry.recursive) {
                    std::vector<Notification> inside;
                    if (auto added = add_tree_locked(path, entry.root, true, &inside, false); !added) {
                        inside.insert(inside.begin(), std::unexpected(added.error()));
                    }
                    for (auto& n : inside) {
                        ordered.emplace_back(std::move(n));
                    }
                }
            }
            if (header.mask & IN_MODIFY) {
                ordered.emplace_back(Event{EventKind::Modified, path, {}, is_dir});
            }
            if (header.mask & IN_DELETE) {
                ordered.emplace_back(Event{EventKind::Removed, path, {}, is_dir});
            }
            if (header.mask & IN_MOVED_FROM) {
                moves[header.cookie] = PendingMove{path, is_dir, ordered.size()};
                ordered.emplace_back(std::nullopt);  // filled in below when nothing pairs with it
            }
            if (header.mask & IN_MOVED_TO) {
                auto from = moves.find(header.cookie);
                if (from != moves.end()) {
                    ordered.emplace_back(Event{EventKind::Renamed, path, from->second.path, is_dir});
                    if (is_dir) {
                        for (auto& [wd, watched] : watches) {
                            if (is_within(watched.path, from->second.path)) {
                                watched.path = rebase(watched.path, from->second.path, path);
                            }
                        }
                    }
                    moves.erase(from);
                } else {
                    // Moved in from outside the watched tree: new here.
                    ordered.emplace_back(Event{EventKind::Created, path, {}, is_dir});
                    if (is_dir && entry.recursive) {
                        std::vector<Notification> inside;
                        if (auto added = add_tree_locked(path, entry.root, true, &inside, false); !added) {
                            inside.insert(inside.begin(), std::unexpected(added.error()));
                        }
                        for (auto& n : inside) {
                            ordered.emplace_back(std::move(n));
                        }
                    }
                }
            }
            if ((header.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && !named) {
                // A watched root went away; a folder below it is reported by its parent.
                if (roots.contains(entry.path)) {
                    ordered.emplace_back(Event{EventKind::Removed, entry.path, {}, entry.is_directory});
                    if (header.mask & IN_MOVE_SELF) {
                        remove_root_locked(entry.path);
                    }
                }
            }
        }
        // Moved out of the watched tree: gone from here.
        for (auto& [cookie, move] : moves) {
            ordered[move.order] = Event{EventKind::Removed, move.path, {}, move.is_directory};
            if (move.is_directory) {
                remove_under_locked(move.path);
            }
        }
        for (auto& n : ordered) {
            if (n) {
                out.push_back(std::move(*n));
            }
        }
    }

    void run(std::stop_token stop) {
        std::array<pollfd, 2> fds{pollfd{inotify_fd.get(), POLLIN, 0}, pollfd{wake_fd.get(), POLLIN, 0}};
        alignas(inotify_event) std::array<char, 64 * 1024> buffer;
        std::vector<Notification> batch;
        while (!stop.stop_requested()) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                batch.push_back(std::unexpected(fmt::format("File watcher stopped: {}", errno_text(errno))));
                sink.deliver(batch, stop);
                break;
            }
            if (fds[1].revents != 0 || stop.stop_requested()) {
                break;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            const auto got = common::read(inotify_fd.get(), buffer);
            if (!got) {
                if (got.error().code == EAGAIN) {
                    continue;
                }
                batch.push_back(std::unexpected(fmt::format("File watcher stopped: {}", got.error().text())));
                sink.deliver(batch, stop);
                break;
            }
            {
                std::lock_guard lock(mutex);
                translate_locked(buffer.data(), *got, batch);
            }
            sink.deliver(batch, stop);
        }
        running = false;
        sink = Sink{};  // releases the handler (and with it, say, a channel's sender) here
    }
};

class NotifyBackend final : public Watcher::Backend {
public:
    explicit NotifyBackend(std::shared_ptr<NotifyState> state) : state_(std::move(state)) {
        worker_.start([state = state_](std::stop_token stop) { state->run(stop); });
    }
    ~NotifyBackend() override { stop(); }

    Result<void> watch(const Path& path, Recursion recursion) override {
        std::error_code ec;
        const auto status = std::filesystem::status(path, ec);
        if (ec || !std::filesystem::exists(status)) {
            return fail(fmt::format("Failed to watch {}: {}", path.string(),
                                    ec ? ec.message() : errno_text(ENOENT)));
        }
        const bool recursive = recursion == Recursion::Recursive;
        std::lock_guard lock(state_->mutex);
        if (state_->roots.contains(path)) {
            state_->remove_root_locked(path);
        }
        if (std::filesystem::is_directory(status)) {
            if (auto added = state_->add_tree_locked(path, path, recursive, nullptr); !added) {
                state_->remove_root_locked(path);
                return added;
            }
        } else {
            const int wd = inotify_add_watch(state_->inotify_fd.get(), path.c_str(), kFileMask);
            if (wd < 0) {
                return fail(fmt::format("Failed to watch {}: {}", path.string(), errno_text(errno)));
            }
            state_->watches[wd] = WatchEntry{path, path, false, false};
        }
        state_->roots[path] = recursive;
        return {};
    }

    Result<void> unwatch(const Path& path) override {
        std::lock_guard lock(state_->mutex);
        if (!state_->roots.contains(path)) {
            return fail(fmt::format("Not watched: {}", path.string()));
        }
        state_->remove_root_locked(path);
        return {};
    }

    void stop() override {
        worker_.stop([this] {
            const std::uint64_t one = 1;
            static_cast<void>(
                common::write_all(state_->wake_fd.get(), {reinterpret_cast<const char*>(&one), sizeof one}));
        });
    }

    bool is_running() const override { return state_->running; }

private:
    std::shared_ptr<NotifyState> state_;
    WorkerThread worker_;
};

// ---- polling back end ----

struct FileFacts {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    bool is_directory = false;

    bool operator==(const FileFacts&) const = default;
};

// What a folder's listing is known by: its entries change its modification and change times,
// and a folder put in its place has another inode.
struct ListingStamp {
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;

    bool operator==(const ListingStamp&) const = default;
};

struct Facts {
    FileFacts file;
    ListingStamp stamp;
};

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::optional<Facts> facts_of(const char* path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0) {
        return std::nullopt;
    }
    return Facts{{static_cast<std::uintmax_t>(st.st_size), nanoseconds(st.st_mtim), S_ISDIR(st.st_mode)},
                 {nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), static_cast<std::uint64_t>(st.st_ino)}};
}

// Folder times are as coarse as the file system's clock (up to 2 s), so an entry made in the
// same tick as a listing leaves the time as it was: such a listing is taken again next time.
constexpr std::int64_t kRacyMarginNs = 2'000'000'000;
// Now and then each folder is listed again whatever its times say, so a clock that disagrees
// with the file system's (a network share) delays a new entry at most that long.
constexpr auto kFullListingEvery = std::chrono::seconds(60);

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// What a poll knows of a watched path. A folder keeps its entries, sorted by name, with the
// stamp they were listed under: while the stamp holds, a poll looks at each entry (one lstat)
// instead of reading the folder and every path below it again.
struct Node {
    std::string name;
    FileFacts facts;
    std::vector<Node> entries;
    std::optional<ListingStamp> listed;  // none: list again at the next poll
};

// The changes of one poll: removals first, then creations and modifications, each in the
// order of the paths.
struct Changes {
    std::vector<Notification> removed;
    std::vector<Notification> changed;

    void append_to(std::vector<Notification>& out) {
        std::move(removed.begin(), removed.end(), std::back_inserter(out));
        std::move(changed.begin(), changed.end(), std::back_inserter(out));
        removed.clear();
        changed.clear();
    }
};

std::optional<std::vector<std::string>> list_names(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

class PollTree {
public:
    PollTree(Path root, bool recursive) : root_(std::move(root)), recursive_(recursive) {
        base_ = root_.string();
        while (base_.size() > 1 && base_.back() == '/') {
            base_.pop_back();
        }
        refresh(nullptr);
    }

    // Looks at the tree again and adds what changed since the last look to `out`.
    void poll(std::vector<Notification>& out) {
        Changes changes;
        refresh(&changes);
        changes.append_to(out);
    }

private:
    void refresh(Changes* changes) {
        const auto now = std::chrono::steady_clock::now();
        full_listing_ = now - last_full_listing_ >= kFullListingEvery;
        if (full_listing_) {
            last_full_listing_ = now;
        }
        path_ = base_;
        const auto facts = facts_of(path_.c_str(), true);
        if (!facts) {
            if (root_node_) {
                removed(*root_node_, changes);
                root_node_.reset();
            }
            return;
        }
        if (root_node_ && root_node_->facts.is_directory != facts->file.is_directory) {
            removed(*root_node_, changes);
            root_node_.reset();
        }
        if (!root_node_) {
            root_node_.emplace();
            root_node_->facts = facts->file;
            created(*root_node_, changes);
        } else if (!facts->file.is_directory && root_node_->facts != facts->file) {
            modified(changes);
        }
        root_node_->facts = facts->file;
        if (facts->file.is_directory) {
            refresh_folder(*root_node_, facts->stamp, true, changes);
        }
    }

    // `path_` names `folder`, whose own facts are already up to date.
    void refresh_folder(Node& folder, const ListingStamp& stamp, bool follow, Changes* changes) {
        if (!follow) {
            return;
        }
        const bool relist = full_listing_ || !folder.listed || *folder.listed != stamp;
        if (!relist) {
            for (std::size_t i = 0; i < folder.entries.size();) {
                if (refresh_entry(folder.entries[i], changes)) {
                    ++i;
                } else {
                    folder.entries.erase(folder.entries.begin() + static_cast<std::ptrdiff_t>(i));
                    folder.listed.reset();  // the listing is evidently stale
                }
            }
            return;
        }
        const std::int64_t listed_at = now_ns();
        auto names = list_names(path_.c_str());
        folder.listed = stamp;
        if (!names || stamp.mtime_ns + kRacyMarginNs > listed_at) {
            folder.listed.reset();
        }
        if (!names) {
            names.emplace();  // unreadable: its entries are gone from view
        }
        std::vector<Node> entries;
        entries.reserve(names->size());
        auto old = folder.entries.begin();
        for (auto& name : *names) {
            for (; old != folder.entries.end() && old->name < name; ++old) {
                removed_below(*old, changes);
            }
            if (old != folder.entries.end() && old->name == name) {
                if (refresh_entry(*old, changes)) {
                    entries.push_back(std::move(*old));
                }
                ++old;
                continue;
            }
            Node node;
            node.name = std::move(name);
            if (add_entry(node, changes)) {
                entries.push_back(std::move(node));
            }
        }
        for (; old != folder.entries.end(); ++old) {
            removed_below(*old, changes);
        }
        folder.entries = std::move(entries);
    }

    // Looks at an entry known from the last poll; false when it is gone (its removal noted).
    bool refresh_entry(Node& node, Changes* changes) {
        const std::size_t length = enter(node.name);
        const auto facts = facts_of(path_.c_str(), false);
        bool kept = true;
        if (!facts || facts->file.is_directory != node.facts.is_directory) {
            removed(node, changes);
            kept = facts && add_entry_here(node, *facts, changes);
        } else {
            if (!facts->file.is_directory && node.facts != facts->file) {
                modified(changes);
            }
            node.facts = facts->file;
            if (node.facts.is_directory) {
                refresh_folder(node, facts->stamp, recursive_, changes);
            }
        }
        path_.resize(length);
        return kept;
    }

    // A new entry of the folder `path_` names; false when it went before it could be looked at.
    bool add_entry(Node& node, Changes* changes) {
        const std::size_t length = enter(node.name);
        const auto facts = facts_of(path_.c_str(), false);
        const bool added = facts && add_entry_here(node, *facts, changes);
        path_.resize(length);
        return added;
    }

    bool add_entry_here(Node& node, const Facts& facts, Changes* changes) {
        node.facts = facts.file;
        node.entries.clear();
        node.listed.reset();
        created(node, changes);
        if (node.facts.is_directory) {
            refresh_folder(node, facts.stamp, recursive_, changes);
        }
        return true;
    }

    std::size_t enter(const std::string& name) {
        const std::size_t length = path_.size();
        if (path_.back() != '/') {
            path_ += '/';
        }
        path_ += name;
        return length;
    }

    void removed_below(const Node& node, Changes* changes) {
        const std::size_t length = enter(node.name);
        removed(node, changes);
        path_.resize(length);
    }

    // `path_` names `node`: it and everything below it are gone.
    void removed(const Node& node, Changes* changes) {
        if (changes) {
            changes->removed.push_back(Event{EventKind::Removed, Path(path_), {}, node.facts.is_directory});
        }
        for (const auto& entry : node.entries) {
            removed_below(entry, changes);
        }
    }

    void created(const Node& node, Changes* changes) {
        if (changes) {
            changes->changed.push_back(Event{EventKind::Created, Path(path_), {}, node.facts.is_directory});
        }
    }

    void modified(Changes* changes) {
        // A folder's own time moves with its entries, which are reported themselves.
        if (changes) {
            changes->changed.push_back(Event{EventKind::Modified, Path(path_), {}, false});
        }
    }

    const Path root_;
    const bool recursive_;
    std::string base_;
    std::string path_;  // the path of the node being looked at
    std::optional<Node> root_node_;
    std::chrono::steady_clock::time_point last_full_listing_ = std::chrono::steady_clock::now();
    bool full_listing_ = false;
};

struct PollState {
    explicit PollState(std::chrono::milliseconds every) : interval(every) {}

    const std::chrono::milliseconds interval;
    std::atomic<bool> running{true};
    Sink sink;

    std::mutex mutex;  // guards `roots` and `generation`
    std::condition_variable_any wake;
    struct Root {
        // Only the polling thread looks at a tree once it is in `roots`.
        std::shared_ptr<PollTree> tree;
        std::uint64_t generation = 0;  // a new watch of the same path replaces an old scan's result
    };
    std::map<Path, Root> roots;
    std::uint64_t generation = 0;

    void run(std::stop_token stop) {
        std::vector<Notification> batch;
        std::vector<Notification> found;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                wake.wait_for(lock, stop, interval, [] { return false; });
            }
            if (stop.stop_requested()) {
                break;
            }
            std::vector<std::pair<Root, Path>> targets;
            {
                std::lock_guard lock(mutex);
                for (const auto& [path, root] : roots) {
                    targets.emplace_back(root, path);
                }
            }
            for (const auto& [target, path] : targets) {
                target.tree->poll(found);  // file-system work outside the lock
                std::lock_guard lock(mutex);
                auto root = roots.find(path);
                if (root != roots.end() && root->second.generation == target.generation) {
                    std::move(found.begin(), found.end(), std::back_inserter(batch));
                }  // else unwatched or replaced meanwhile
                found.clear();
            }
            sink.deliver(batch, stop);
        }
        running = false;
        sink = Sink{};
    }
};

class PollBackend final : public Watcher::Backend {
public:
    explicit PollBackend(std::shared_ptr<PollState> state) : state_(std::move(state)) {
        worker_.start([state = state_](std::stop_token stop) { state->run(stop); });
    }
    ~PollBackend() override { stop(); }

    Result<void> watch(const Path& path, Recursion recursion) override {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            return fail(fmt::format("Failed to watch {}: {}", path.string(), ec ? ec.message() : errno_text(ENOENT)));
        }
        const bool recursive = recursion == Recursion::Recursive;
        auto tree = std::make_shared<PollTree>(path, recursive);  // the baseline
        std::lock_guard lock(state_->mutex);
        state_->roots[path] = PollState::Root{std::move(tree), ++state_->generation};
        return {};
    }

    Result<void> unwatch(const Path& path) override {
        std::lock_guard lock(state_->mutex);
        if (state_->roots.erase(path) == 0) {
            return fail(fmt::format("Not watched: {}", path.string()));
        }
        return {};
    }

    void stop() override {
        worker_.stop([this] { state_->wake.notify_all(); });
    }

    bool is_running() const override { return state_->running; }

private:
    std::shared_ptr<PollState> state_;
    WorkerThread worker_;
};

}  // namespace

// ---- Watcher ----

Result<Watcher> Watcher::notify(Handler handler, Options options) {
    UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) {
        return fail(fmt::format("Failed to create file watcher: {}", errno_text(errno)));
    }
    UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) {
        return fail(fmt::format("Failed to create file watcher: {}", errno_text(errno)));
    }
    auto state = std::make_shared<NotifyState>(std::move(inotify), std::move(wake));
    state->sink = Sink{std::move(handler), std::move(options.filter)};
    return Watcher(std::make_unique<NotifyBackend>(std::move(state)));
}

Result<Watcher> Watcher::poll(Handler handler, std::chrono::milliseconds interval, Options options) {
    if (interval <= std::chrono::milliseconds::zero()) {
        return fail("Polling interval must be positive");
    }
    auto state = std::make_shared<PollState>(interval);
    state->sink = Sink{std::move(handler), std::move(options.filter)};
    return Watcher(std::make_unique<PollBackend>(std::move(state)));
}

Watcher::Watcher(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

Result<void> Watcher::watch(const std::filesystem::path& path, Recursion recursion) {
    if (!backend_) {
        return fail("File watcher is stopped");
    }
    return backend_->watch(path, recursion);
}

Result<void> Watcher::unwatch(const std::filesystem::path& path) {
    if (!backend_) {
        return fail("File watcher is stopped");
    }
    return backend_->unwatch(path);
}

void Watcher::stop() {
    if (backend_) {
        backend_->stop();
    }
}

bool Watcher::is_running() const { return backend_ && backend_->is_running(); }

}  // namespace tessaroke::fswatch

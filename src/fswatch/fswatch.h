#pragma once
// File-system notifications for every watcher of the system: an inotify back end with
// recursive watches that follow folders created later, and a polling back end (size and
// modification time) with the same interface. No global state: each Watcher owns its
// descriptors and its thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/broadcast.h"
#include "result.h"

namespace tessaroke::fswatch {

enum class EventKind {
    Created,
    Modified,
    Removed,
    Renamed,  // within the watched tree: `from` is the old path, `path` the new one
    Rescan,   // notifications were lost (queue overflow): `path` is the watched root to look at again
};

std::string_view kind_name(EventKind kind);

struct Event {
    EventKind kind = EventKind::Modified;
    std::filesystem::path path;
    std::filesystem::path from;  // Renamed only
    bool is_directory = false;
};

// A change, or the text of an error the watcher met while running.
using Notification = std::expected<Event, std::string>;
// Called on the watcher's own thread, one notification at a time.
using Handler = std::function<void(Notification)>;
// Says which paths are reported; folders that fail it are still followed. A rename is
// reported when either of its paths passes. Rescan and errors are always reported.
using Filter = std::function<bool(const std::filesystem::path& path)>;

Filter file_name_is(std::string name);
Filter extension_is(std::string extension);  // with its dot: ".jsonl"

// A handler that forwards every notification into a channel; the channel closes when the
// watcher is stopped or destroyed (the handler, and so the sender, is released then).
Handler send_to(common::ChannelSender<Notification> sender);

enum class Recursion { NonRecursive, Recursive };

struct Options {
    Filter filter;  // empty: every path
};

class Watcher {
public:
    static Result<Watcher> notify(Handler handler, Options options = {});
    static Result<Watcher> poll(Handler handler, std::chrono::milliseconds interval, Options options = {});

    Watcher(Watcher&&) noexcept;
    Watcher& operator=(Watcher&&) noexcept;
    ~Watcher();  // stops

    // Starts watching a folder (and, recursively, every folder below it, including those made
    // later) or a single file. The path must exist. Changes after this returns are reported.
    Result<void> watch(const std::filesystem::path& path, Recursion recursion);
    Result<void> unwatch(const std::filesystem::path& path);

    // Ends notifications and releases the handler. Safe from any thread, more than once; called
    // from another thread than the watcher's, the handler is not running and is never called
    // again once it returns.
    void stop();
    bool is_running() const;

    struct Backend;

private:
    explicit Watcher(std::unique_ptr<Backend> backend);
    std::unique_ptr<Backend> backend_;
};

}  // namespace tessaroke::fswatch

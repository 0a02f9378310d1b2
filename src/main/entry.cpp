#include "main/entry.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "common/allocator.h"
#include "common/fd.h"
#include "common/files.h"
#include "config/config.h"
#include "main/app_context.h"
#include "database/migrations.h"
#include "main/setup.h"
#include "shell/app.h"
#include "shell/browser_server.h"
#include "shell/plugins/dialog/dialog.h"
#include "shell/plugins/http/http.h"
#include "shell/plugins/process/process.h"
#include "shell/plugins/secrets/secrets.h"
#include "shell/plugins/shell/open.h"
#include "shell/plugins/sql/sql.h"
#include "shell/plugins/updater/updater.h"
#include "sqlite/sqlite.h"

namespace tessaroke::main {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    Result<shell::ContextPtr> result = fail("not built");
};

void* build_context(void* data) {
    static_cast<ContextJob*>(data)->result = build_application_context();
    return nullptr;
}

// The context is built on a thread of its own with a large stack, and waited for.
Result<shell::ContextPtr> build_context_on_large_stack() {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, kContextStack) != 0 ||
        pthread_create(&thread, &attributes, build_context, &job) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

struct Options {
    shell::RunOptions run;
    bool help = false;
    std::string error;
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--browser") {
            options.run.browser = true;
        } else if (arg == "--port" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            unsigned port = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535) {
                options.error = "--port takes a port number from 1 to 65535";
            }
            options.run.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else {
            options.error = "unknown argument: " + std::string(arg);
        }
    }
    return options;
}

// One copy of the app per home: a second would watch the same folders and upload every
// session again. The lock is the kernel's, on a file in the data folder, so a copy that
// crashed holds nothing; it closes on exec, so a restart in place takes it again.
enum class Instance { First, Second, Unknown };

Instance hold_instance_lock(const std::filesystem::path& data) {
    static common::UniqueFd lock;  // held for the life of the process
    if (!config::ensure_config_dir()) {
        return Instance::Unknown;
    }
    common::UniqueFd fd(::open((data / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return Instance::Unknown;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? Instance::Second : Instance::Unknown;
    }
    lock = std::move(fd);
    return Instance::First;
}

// The first line of a small file of the data folder, or nothing.
std::string first_line_of(const std::filesystem::path& path) {
    auto text = common::read_regular_file(path);
    if (!text || text->size() > 1024) {
        return {};
    }
    return text->substr(0, text->find_first_of("\r\n"));
}

}  // namespace

int run(int argc, char** argv) {
    common::tune_allocator();
    const Options options = parse_options(argc, argv);
    if (options.help || !options.error.empty()) {
        if (!options.error.empty()) {
            std::fprintf(stderr, "tessaroke: %s\n", options.error.c_str());
        }
        std::fputs("usage: tessaroke [--browser [--port N]]\n", options.help ? stdout : stderr);
        return options.help ? 0 : 2;
    }

    // Feature modules join here in this order: self-update, process, HTTP, dialogs, SQL, shell open.
    shell::Builder builder;
    builder.plugin(std::make_unique<shell::plugins::updater::UpdaterPlugin>());
    builder.plugin(std::make_unique<shell::plugins::process::ProcessPlugin>());
    builder.plugin(shell::plugins::http::http_module());
    builder.plugin(shell::plugins::dialog::module());
    // The SQL module migrates the file the database layer opens later; the schema is the layer's data.
    builder.plugin(std::make_unique<shell::plugins::sql::SqlPlugin>(
        std::map<std::string, std::vector<sqlite::Migration>>{{std::string(database::kDatabaseUrl), database::migrations()}}));
    builder.plugin(shell::plugins::shell::module());
    // The AI keys' store is ours, not one of the listed modules: it joins after them.
    builder.plugin(shell::plugins::secrets::module());
    builder.setup(setup).on_exit(teardown).invoke_handler(commands::dispatch_command);

    if (auto data = config::get_config_dir()) {
        switch (hold_instance_lock(*data)) {
        case Instance::Second: {
            std::fputs("Tessaroke is already running\n", stderr);
            const std::string port = first_line_of(*data / "browser-port");
            const std::string token = first_line_of(shell::token_memory_beside(*data / "browser-port"));
            if (options.run.browser && !port.empty() && !token.empty()) {
                std::printf("Already running in browser mode: http://127.0.0.1:%s/?token=%s\n", port.c_str(),
                            token.c_str());
            }
            return 0;
        }
        case Instance::Unknown:
            // A data folder that cannot hold the lock fails later with its own message.
        case Instance::First:
            break;
        }
    }

    Options run = options;
    if (run.run.browser && run.run.port == 0) {
        // Kept in the data folder; without one, any free port is taken as before.
        if (auto data = config::get_config_dir()) {
            run.run.port_memory = *data / "browser-port";
        }
    }

    auto context = build_context_on_large_stack();
    if (!context) {
        std::fprintf(stderr, "error while building the application context: %s\n", context.error().c_str());
        return 101;
    }
    shell::App app = builder.build(std::move(*context));
    if (auto ran = app.run(run.run); !ran) {
        std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace tessaroke::main

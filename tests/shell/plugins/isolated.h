#pragma once
// Runs one test of this binary again in a process of its own, so that it gets its own
// session bus, display or XDG folders: libraries such as GIO and libsecret read those once
// per process. The isolated test skips itself unless it was started this way.

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace tessaroke::testing {

inline constexpr const char* kIsolatedVariable = "TESSAROKE_ISOLATED_TEST";

struct IsolatedRun {
    bool exited_cleanly = false;
    std::string output;
};

// `wrapper` goes before the binary (for example {"xvfb-run", "-a"}); `env` is set, and a
// value of nullptr unsets the variable.
inline IsolatedRun run_isolated(const std::string& test, const std::vector<std::string>& wrapper,
                                const std::vector<std::pair<std::string, const char*>>& env) {
    std::vector<std::string> args = wrapper;
    args.push_back("/proc/self/exe");
    char* self = g_file_read_link("/proc/self/exe", nullptr);
    args.back() = self != nullptr ? self : "";
    g_free(self);
    args.push_back("--gtest_filter=" + test);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    gchar** envp = g_get_environ();
    envp = g_environ_setenv(envp, kIsolatedVariable, test.c_str(), TRUE);
    // GTK and WebKit keep allocations for the life of the process.
    envp = g_environ_setenv(envp, "ASAN_OPTIONS", "detect_leaks=0", TRUE);
    for (const auto& [name, value] : env) {
        envp = value != nullptr ? g_environ_setenv(envp, name.c_str(), value, TRUE)
                                : g_environ_unsetenv(envp, name.c_str());
    }
    gchar* out = nullptr;
    gint status = 0;
    GError* failure = nullptr;
    IsolatedRun run;
    if (g_spawn_sync(nullptr, argv.data(), envp, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                     &out, nullptr, &status, &failure)) {
        run.exited_cleanly = g_spawn_check_wait_status(status, nullptr);
        run.output = out != nullptr ? out : "";
    } else {
        run.output = failure != nullptr ? failure->message : "spawn failed";
    }
    g_clear_error(&failure);
    g_free(out);
    g_strfreev(envp);
    return run;
}

// True inside the process that run_isolated started for `test`.
inline bool isolated(const std::string& test) {
    const char* value = std::getenv(kIsolatedVariable);
    return value != nullptr && test == value;
}

#define EXPECT_ISOLATED_PASSES(run)                                                            \
    do {                                                                                       \
        const auto& isolated_run_ = (run);                                                     \
        EXPECT_TRUE(isolated_run_.exited_cleanly) << isolated_run_.output;                     \
        EXPECT_NE(isolated_run_.output.find("[  PASSED  ] 1 test"), std::string::npos)         \
            << isolated_run_.output;                                                           \
    } while (false)

}  // namespace tessaroke::testing

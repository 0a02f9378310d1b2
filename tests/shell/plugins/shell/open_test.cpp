/*
 * Checks which addresses the shell plugin agrees to open and that an accepted one reaches the
 * desktop's default handler. The rule is first tried directly through open_allowed, then refusals
 * are read from the open command of a built app. For the last step a parent test installs a
 * recording script as the handler in a temporary home and starts a child process, which opens two
 * addresses and polls the file the script writes.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "shell/plugins/isolated.h"
#include "shell/plugins/shell/open.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/test_app.h"

namespace tessaroke {
namespace {

using json = shell::Json;
namespace fs = std::filesystem;
using shell::plugins::shell::open_allowed;

// The last rows put a space before, or a newline or control character after, an address that is
// otherwise fine: the whole string has to fit the rule, not just a part of it.
TEST(ShellOpen, AdmitsMailTelephoneAndWebAddressesOnly) {
    const struct {
        const char* target;
        bool allowed;
    } cases[] = {
        {"https://app.tessaroke.example/dashboard", true},
        {"http://localhost:8080/", true},
        {"mailto:someone@example.com", true},
        {"tel:+15551234", false},  // "+" is not a word character
        {"tel:5551234", true},
        {"https://a", false},  // the rule needs a word character and one more
        {"https://ab", true},
        {"https://", false},
        {"https://-x.example", false},
        {"HTTPS://example.com", false},  // the rule is case-sensitive
        {"file:///etc/passwd", false},
        {"/home/user/project", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/file", false},
        {"smb://server/share", false},
        {"", false},
        {" https://example.com", false},
        {"https://example.com/\nsecond", false},
        {"https://example.com/\x01", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open_allowed(c.target), c.allowed) << c.target;
    }
}

TEST(ShellOpen, RefusesBeforeAnyHandlerIsAsked) {
    shell::Builder builder;
    builder.plugin(shell::plugins::shell::module());
    const shell::App app = builder.build(testing::test_context());
    const struct {
        json args;
        const char* starts;
    } cases[] = {
        {json::object(), "invalid args `path`"},
        {{{"path", "file:///etc/shadow?token=s3cret"}}, "Not allowed to open this address"},
        {{{"path", "https://example.com"}, {"with", "/bin/sh"}}, "Opening with a named program is not allowed"},
    };
    // The third row's address is one the rule accepts, so its refusal comes from `with` alone.
    for (const auto& c : cases) {
        const auto reply = testing::invoke_and_wait(app.handle(), "plugin:shell|open", c.args);
        ASSERT_FALSE(reply.has_value()) << c.args.dump();
        const std::string text = reply.error().get<std::string>();
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        // The second row carries this token in its address; the refusal must not repeat it.
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
    // This refusal names the ACL, unlike those above, so it is a matter of permission and not of
    // the arguments.
    EXPECT_EQ(testing::invoke_and_wait(app.handle(), "plugin:shell|execute", {{"program", "sh"}}),
              shell::InvokeResult(std::unexpected(json("Command plugin:shell|execute not allowed by ACL"))));
}

// A desktop entry in the temporary home stands in for the browser and records what it is given.
void install_recording_opener(const fs::path& home) {
    const fs::path script = home / "recorder.sh";
    // The script is started anew for each address, so it appends; a plain > would keep just the
    // last one. The stream is a temporary and closes at the end of the statement, so the file is
    // complete before it is made executable.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (home / "opened.txt").string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path apps = home / ".local/share/applications";
    fs::create_directories(apps);
    // The desktop replaces %u with the one address to open, which the script sees as $1.
    std::ofstream(apps / "recorder.desktop") << "[Desktop Entry]\nType=Application\nName=Recorder\nExec="
                                             << script.string()
                                             << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
    fs::create_directories(home / ".config");
    // Names the recorder as the default for the two schemes that the child opens.
    std::ofstream(home / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\nx-scheme-handler/mailto=recorder.desktop\n";
}

TEST(ShellOpen, HandsTheAddressToTheDesktopDefaultHandler) {
    testing::TempHome home;
    install_recording_opener(home.root());
    // Both folders do not exist, so no handler installed on the system can be chosen instead. The
    // c_str() pointers belong to temporaries that live until the whole call has returned.
    EXPECT_ISOLATED_PASSES(testing::run_isolated(
        "ShellOpenIsolated.ReachesTheHandler", {},
        {{"XDG_DATA_DIRS", (home.root() / "no-system-data").c_str()},
         {"XDG_CONFIG_DIRS", (home.root() / "no-system-config").c_str()}}));
}

TEST(ShellOpenIsolated, ReachesTheHandler) {
    // The guard also keeps a plain run from opening the user's own browser and mail program.
    if (!testing::isolated("ShellOpenIsolated.ReachesTheHandler")) GTEST_SKIP() << "runs with its own XDG folders";
    shell::Builder builder;
    builder.plugin(shell::plugins::shell::module());
    const shell::App app = builder.build(testing::test_context());
    // HOME is the temporary home here, so this is the file that the recorder script appends to.
    const fs::path record = fs::path(std::getenv("HOME")) / "opened.txt";
    for (const char* target : {"https://example.com/a?b=1", "mailto:someone@example.com"}) {
        // Null means the address was handed over; the handler may still be starting.
        EXPECT_EQ(testing::invoke_and_wait(app.handle(), "plugin:shell|open", {{"path", target}}),
                  shell::InvokeResult(json(nullptr)))
            << target;
    }
    // The handler runs as a process of its own; wait for both lines it writes.
    std::string seen;
    // Gives up after 500 rounds of 20 ms, about 10 seconds. Counting line ends rather than text
    // avoids stopping at a half-written line. Each round reads the file from the start, and a file
    // not there yet reads as empty.
    for (int i = 0; i < 500 && std::count(seen.begin(), seen.end(), '\n') < 2; ++i) {
        g_usleep(20000);
        std::ifstream in(record);
        seen.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The two handlers may write in either order, so each line is searched for by itself; the line
    // end in the pattern shows that nothing was added to the address.
    EXPECT_NE(seen.find("https://example.com/a?b=1\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("mailto:someone@example.com\n"), std::string::npos) << seen;
}

}  // namespace
}  // namespace tessaroke

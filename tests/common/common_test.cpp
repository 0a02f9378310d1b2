/*
 * Checks the shared helpers for lines, strict JSON, files, folder listings, names, times, UTF-8,
 * ids, hashing and home paths. Most tests run a table of cases, and where two routes should give
 * the same answer they compare them, such as a visitor with the splitter or a read in pieces with
 * a whole read. The file tests work on real folders under the system's temporary directory, mostly
 * named with the process id, and look at modes, inodes and entry counts as well as content. Some
 * change state of the whole process, namely the file size limit, a signal handler and environment
 * variables, so they must not run beside other tests in one process.
 */
#include <algorithm>
#include <filesystem>
#include <csignal>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/atomic_writer.h"
#include "common/sync_batch.h"
#include "common/files.h"
#include "common/json.h"
#include "common/names.h"
#include "common/siphash.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "paths/paths.h"
#include "support/nested_json.h"
#include "support/temp_home.h"

namespace tessaroke::common {
namespace {

TEST(Lines, VisitedOneAtATimeInEitherDirectionAsSplit) {
    // The texts mix bare newlines, CRLF pairs, lone carriage returns and missing final newlines,
    // the places where a backward scan could most easily cut differently from a forward one.
    const char* texts[] = {"", "\n", "a", "a\n", "a\r\n", "a\r", "\r\n\r\n", "a\n\nb", "a\r\nb\r", "\nb\n\n", "\r"};
    for (const std::string_view text : texts) {
        const std::vector<std::string_view> split = split_lines(text);
        std::vector<std::string_view> forward;
        visit_lines(text, [&](std::string_view line) {
            forward.push_back(line);
            // Returning true asks for the next line; false ends the visit.
            return true;
        });
        std::vector<std::string_view> backward;
        visit_lines_backward(text, [&](std::string_view line) {
            backward.push_back(line);
            return true;
        });
        // The backward visitor gives the last line first, so its list is turned round before it is
        // compared with the splitter's.
        std::reverse(backward.begin(), backward.end());
        // PrintToString writes carriage returns and newlines as escapes, which keeps a failure
        // message readable.
        EXPECT_EQ(forward, split) << ::testing::PrintToString(std::string(text));
        EXPECT_EQ(backward, split) << ::testing::PrintToString(std::string(text));
    }
    // Stopping early visits nothing more.
    int visits = 0;
    visit_lines_backward("a\nb\nc\n", [&](std::string_view line) {
        ++visits;
        return line != "b";
    });
    // The visits are "c" and then "b", where the callback stops. The count also shows that the
    // final newline makes no empty last line, since that would have been a third visit.
    EXPECT_EQ(visits, 2);
}

TEST(StrictJson, RefusesDuplicatesAndTrailingText) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"a":1,"b":{"a":2}})", true},  // the same name in another object is fine
        {R"({"a":1,"a":2})", false},
        {R"({"x":{"a":1,"a":2}})", false},
        {R"([{"a":1},{"a":1}])", true},
        {R"({"a":1} x)", false},
        {R"({"a":1}  )", true},
        {"", false},
        {R"({"a":)", false},
    };
    for (const auto& c : cases) {
        // Both readers have to accept and refuse the same texts; they differ only in the order in
        // which they keep an object's fields.
        EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.text;
        EXPECT_EQ(parse_strict_ordered(c.text).has_value(), c.ok) << c.text;
    }
    EXPECT_EQ(parse_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");
}

// Nesting is bounded in both readers and in the check of values built elsewhere; past the
// bound the reply is the same clear error, whatever the shape or how far past it goes.
TEST(StrictJson, RefusesNestingPastTheBound) {
    using tessaroke::testing::Nesting;
    using tessaroke::testing::nested_json;
    using tessaroke::testing::nested_value;
    // The number is written out here, so a change of the bound in the message has to be made here
    // as well.
    const std::string too_deep = "JSON nested deeper than 512 levels";
    // The unclosed arrays are broken JSON too, yet the depth error must win, so the reader has to
    // stop at the bound and not at the end of the text. In the wide object, the outer braces are
    // one level and the arrays inside are kMaxJsonDepth more, which makes it one too deep.
    const struct {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"arrays at the bound", nested_json(kMaxJsonDepth, Nesting::Arrays), true},
        {"objects at the bound", nested_json(kMaxJsonDepth, Nesting::Objects), true},
        {"arrays one past", nested_json(kMaxJsonDepth + 1, Nesting::Arrays), false},
        {"objects one past", nested_json(kMaxJsonDepth + 1, Nesting::Objects), false},
        {"100000 arrays", nested_json(100'000, Nesting::Arrays), false},
        {"100000 objects", nested_json(100'000, Nesting::Objects), false},
        {"unclosed arrays", std::string(100'000, '['), false},
        {"past the bound inside a wide object",
         R"({"ok":[1,2],"deep":)" + nested_json(kMaxJsonDepth, Nesting::Arrays) + "}", false},
        // Brackets inside a string are text, not nesting.
        {"brackets in a string", "[\"" + std::string(100'000, '[') + "\"]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sorted = parse_strict(c.text);
        const auto ordered = parse_strict_ordered(c.text);
        EXPECT_EQ(sorted.has_value(), c.ok);
        EXPECT_EQ(ordered.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(sorted.error(), too_deep);
            EXPECT_EQ(ordered.error(), too_deep);
        }
    }
    // These values are built in memory and never parsed, so only check_depth stands between them
    // and later code.
    const struct {
        const char* name;
        std::size_t levels;
        bool ok;
    } values[] = {{"at the bound", kMaxJsonDepth, true}, {"one past", kMaxJsonDepth + 1, false}, {"far past", 100'000, false}};
    for (const auto& c : values) {
        SCOPED_TRACE(c.name);
        for (const auto kind : {Nesting::Arrays, Nesting::Objects}) {
            // The helper is called once with its default value type and once with the sorted one,
            // so check_depth is exercised for both kinds of tree.
            const auto ordered = check_depth(nested_value(c.levels, kind));
            const auto sorted = check_depth(nested_value<nlohmann::json>(c.levels, kind));
            EXPECT_EQ(ordered.has_value(), c.ok);
            EXPECT_EQ(sorted.has_value(), c.ok);
            if (!c.ok) {
                EXPECT_EQ(ordered.error(), too_deep);
            }
        }
    }
    // A bare number has no nesting and passes.
    EXPECT_TRUE(check_depth(nlohmann::json(1)).has_value());
}

TEST(StrictJson, OrderedKeepsWrittenOrderAndSortedSortsIt) {
    EXPECT_EQ(dump_compact(*parse_strict_ordered(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
    EXPECT_EQ(dump_compact(*parse_strict(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
    // The byte 0xFF can't occur in UTF-8. It is written as the replacement character U+FFFD, whose
    // bytes are EF BF BD, where the JSON library's plain dump would throw.
    EXPECT_EQ(dump_compact(nlohmann::json(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");
}

// Every byte that needs an escape, and its plain neighbours, at each place within and across the
// blocks the writer looks at together: the bytes the tree writer gives, also when cut in pieces.
TEST(StrictJson, DirectStringWriterGivesTheTreeWritersBytes) {
    std::vector<std::string> specials;
    for (int byte = 0; byte < 0x20; ++byte) {
        // The count-and-character form builds a string of one byte even for NUL; a C string would
        // end there and come out empty.
        specials.emplace_back(1, static_cast<char>(byte));
    }
    // Besides the quote and backslash, which need escapes, these are plain: the space just above
    // the control range, the tilde and DEL at the top of ASCII, the slash, and characters of two,
    // three and four bytes.
    for (const char* text : {"\"", "\\", " ", "~", "\x7f", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        specials.emplace_back(text);
    }
    for (const std::string& special : specials) {
        for (std::size_t at = 0; at <= 40; ++at) {
            std::string text(48, 'a');
            text.insert(at, special);
            text.insert(0, special);  // a run that starts at the first byte too
            const std::string expected = nlohmann::json(text).dump();
            // Starting from "x" shows that the writer appends and leaves what is already in the
            // buffer alone.
            std::string out = "x";
            append_json_string(out, text);
            // The cast to unsigned char keeps bytes above 0x7F from being printed as negative
            // numbers.
            ASSERT_EQ(out, "x" + expected) << "byte " << static_cast<int>(static_cast<unsigned char>(special[0]))
                                           << " at " << at;
            std::string pieces;
            // The text is the special, then `at` letters, then the special again, so this cut
            // falls right before the second one and never inside a character. With a one-byte
            // special and `at` 5, the second special is at index 6 and so is the cut.
            const std::size_t cut = std::min(at + special.size(), text.size());
            append_json_escaped(pieces, std::string_view(text).substr(0, cut));
            append_json_escaped(pieces, std::string_view(text).substr(cut));
            // The piecewise function writes no quotes, so a caller can join several pieces into
            // one string and has to add the quotes itself.
            ASSERT_EQ('"' + pieces + '"', expected) << "cut at " << cut;
        }
    }
    std::string empty;
    append_json_string(empty, "");
    EXPECT_EQ(empty, "\"\"");
    std::string escapes_only;
    // Thirty-three escapes in a row leave the writer no plain run to copy between them.
    append_json_string(escapes_only, std::string(33, '\n'));
    EXPECT_EQ(escapes_only, nlohmann::json(std::string(33, '\n')).dump());
}

TEST(AtomicFile, WritesWholeFileWithItsMode) {
    const auto folder = std::filesystem::temp_directory_path() / ("tessaroke-files-" + std::to_string(::getpid()));
    // Both missing levels are created by one call, and the mode of the upper one is checked below.
    ASSERT_TRUE(create_dirs(folder / "a" / "b"));
    const auto file = folder / "a" / "b" / "config.json";
    ASSERT_TRUE(write_file_atomic(file, "first"));
    // The second write meets an existing file and must replace its content whole.
    ASSERT_TRUE(write_file_atomic(file, "second, longer"));
    EXPECT_EQ(*read_file(file), "second, longer");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // No mode was given, so the file is readable and writable by its owner alone. The mask drops
    // the file type bits that stat reports in the same field.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder / "a").c_str(), &info), 0);
    // Folders made on the way are likewise open to their owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "a" / "b"), {}), 1);
    // The write does not create missing folders; the caller has to do that first.
    EXPECT_FALSE(write_file_atomic(folder / "missing" / "x", "y"));
    EXPECT_FALSE(read_file(folder / "a").has_value());  // a folder is not a file
    std::filesystem::remove_all(folder);
}

// Until commit the path shows the old file (or none) and the folder gains no entry; a writer
// released uncommitted leaves the old file as it was; a reader of the old file keeps it whole.
TEST(AtomicFile, WriterInPiecesShowsNothingUntilCommitted) {
    const auto folder = std::filesystem::temp_directory_path() / ("tessaroke-pieces-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, since the entry counts
    // below need an empty folder.
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(create_dirs(folder));
    const auto file = folder / "s.jsonl";
    const auto entries = [&] { return std::distance(std::filesystem::directory_iterator(folder), {}); };
    // The two loops give four cases: with and without an old file, each committed and abandoned.
    for (const bool committed : {false, true}) {
        for (const std::optional<std::string>& old : {std::optional<std::string>(), std::optional<std::string>("old")}) {
            SCOPED_TRACE(::testing::Message() << "old file " << old.value_or("none") << ", committed " << committed);
            std::filesystem::remove(file);
            if (old) {
                ASSERT_TRUE(write_file_atomic(file, *old));
            }
            // Opened before the write so that it stays on the old file. Without an old file the
            // open fails and the negative descriptor skips the last check.
            const auto reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            {
                // The inner block ends the writer's life, which is what abandons the write when
                // commit was not called.
                auto writer = AtomicFileWriter::open(file, 0644);
                ASSERT_TRUE(writer);
                ASSERT_TRUE(writer->write("new "));
                ASSERT_TRUE(writer->write("content"));
                EXPECT_EQ(read_file(file).value_or("none"), old.value_or("none"));
                EXPECT_EQ(entries(), old ? 1 : 0) << "no named temporary where the file system has unnamed files";
                if (committed) {
                    // Commit returns the total size written: 4 bytes of "new " and 7 of "content".
                    EXPECT_EQ(writer->commit().value_or(0), 11u);
                }
            }
            EXPECT_EQ(read_file(file).value_or("none"), committed ? "new content" : old.value_or("none"));
            // The condition groups as (committed || old), so the folder is empty only when nothing
            // was there and nothing was committed.
            EXPECT_EQ(entries(), committed || old ? 1 : 0);
            if (committed) {
                struct stat info {};
                ASSERT_EQ(::stat(file.c_str(), &info), 0);
                // The mode is the one given when the writer was opened, not the 0600 of the old
                // file it replaced.
                EXPECT_EQ(info.st_mode & 0777, 0644u);
            }
            if (reader >= 0) {
                char bytes[8] = {};
                // A commit puts a new file at the path and leaves the old one's bytes alone, so
                // this descriptor still reads the 3 bytes of "old". The buffer is zeroed first,
                // which ends the string for the comparison below.
                EXPECT_EQ(::pread(reader, bytes, sizeof bytes, 0), 3);
                EXPECT_EQ(std::string_view(bytes), "old");
                ::close(reader);
            }
        }
    }
    std::filesystem::remove_all(folder);
}

// A rehearsed write leaves the file (and its folder) as they were, and commits only what the
// file already holds, byte for byte and in full; the rehearsal is this thread's and its scope's.
TEST(AtomicFile, ARehearsedWriteChangesNothingAndCommitsOnlyTheSameBytes) {
    const auto folder = std::filesystem::temp_directory_path() / ("tessaroke-rehearsed-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(create_dirs(folder));
    const auto file = folder / "s.jsonl";
    // The cases pair what is on disk with what is written. A match depends on the joined bytes,
    // not on how they were cut, and a common beginning is not enough: both a shorter and a longer
    // text must fail to commit.
    const struct {
        const char* what;
        std::optional<std::string> on_disk;
        std::vector<std::string> pieces;
        bool commits;
    } cases[] = {
        {"the same bytes in pieces", "one\ntwo", {"one", "\n", "two"}, true},
        {"the same bytes at once", "one\ntwo", {"one\ntwo"}, true},
        {"nothing, of an empty file", "", {}, true},
        {"a byte differs", "one\ntwo", {"one\ntwx"}, false},
        {"fewer bytes", "one\ntwo", {"one\n"}, false},
        {"more bytes", "one\ntwo", {"one\ntwo", "\nthree"}, false},
        {"no file", std::nullopt, {"one"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file);
        // The word struct is needed because stat is also the name of a function.
        std::optional<struct stat> before;
        if (c.on_disk) {
            ASSERT_TRUE(write_file_atomic(file, *c.on_disk));
            before.emplace();
            ASSERT_EQ(::stat(file.c_str(), &*before), 0);
        }
        // The outer optional stays empty when the writer could not even be opened, and the inner
        // result tells whether the commit succeeded.
        std::optional<Result<std::uint64_t>> committed;
        {
            // The rehearsal has to be alive from open to commit, so the writer is declared after
            // it and goes first.
            const AtomicFileWriter::Rehearsal rehearsal;
            auto writer = AtomicFileWriter::open(file);
            // With no file on disk the refusal may come at open or at commit; the test accepts
            // either.
            if (writer) {
                for (const auto& piece : c.pieces) {
                    // Writing reports no mismatch even when the bytes differ. The answer comes
                    // from commit, so a caller must not take successful writes as agreement.
                    ASSERT_TRUE(writer->write(piece));
                }
                committed = writer->commit();
            }
        }
        EXPECT_EQ(committed && committed->has_value(), c.commits);
        if (c.commits) {
            EXPECT_EQ(**committed, c.on_disk->size());
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), c.on_disk ? 1 : 0);
        if (before) {
            struct stat after {};
            ASSERT_EQ(::stat(file.c_str(), &after), 0);
            // Equal content alone would not show that nothing was written, since a replacement
            // could hold the same bytes. A replaced file would normally have a new inode, and one
            // rewritten in place a new modification time.
            EXPECT_EQ(after.st_ino, before->st_ino);
            EXPECT_EQ(after.st_mtim.tv_nsec, before->st_mtim.tv_nsec);
            EXPECT_EQ(read_file(file).value_or("none"), *c.on_disk);
        }
    }
    // Out of its scope, and on other threads, writes are written.
    {
        const AtomicFileWriter::Rehearsal rehearsal;
        // The thread is joined while this thread's rehearsal is still active. The last case above
        // left no file, so the content read next can only come from this write.
        std::thread([&] { EXPECT_TRUE(write_file_atomic(file, "elsewhere")); }).join();
        EXPECT_EQ(read_file(file).value_or("none"), "elsewhere");
    }
    ASSERT_TRUE(write_file_atomic(file, "after"));
    EXPECT_EQ(read_file(file).value_or("none"), "after");
    std::filesystem::remove_all(folder);
}

// Writes left to one flush of their file systems are in place and whole at once, like any
// other; the flush that cannot reach a noted folder says so, and the scope ends with its thread's.
TEST(AtomicFile, DeferredWritesAreWholeAndFlushedTogether) {
    const auto folder = std::filesystem::temp_directory_path() / ("tessaroke-deferred-" + std::to_string(::getpid()));
    ASSERT_TRUE(create_dirs(folder / "kept"));
    ASSERT_TRUE(create_dirs(folder / "gone"));
    // The batch outlives both deferring scopes, because it holds the folders noted in them until
    // sync is called.
    SyncBatch batch;
    {
        const DeferringSync deferring(batch);
        ASSERT_TRUE(write_file_atomic(folder / "kept" / "a.jsonl", "one\n"));
        ASSERT_TRUE(write_file_atomic(folder / "kept" / "a.jsonl", "two\n"));
        // Putting off the flush affects durability only: the second write is visible at once,
        // before any sync.
        EXPECT_EQ(*read_file(folder / "kept" / "a.jsonl"), "two\n");
    }
    // The count is taken before the flush, so no temporary file is waiting there to be moved into
    // place.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "kept"), {}), 1);
    EXPECT_TRUE(batch.sync());
    EXPECT_TRUE(batch.sync());  // nothing noted since

    {
        const DeferringSync deferring(batch);
        ASSERT_TRUE(write_file_atomic(folder / "gone" / "b.jsonl", "three\n"));
    }
    // The folder was noted by the write above and is removed before the flush, which makes the
    // sync fail without needing a broken disk.
    std::filesystem::remove_all(folder / "gone");
    const auto failed = batch.sync();
    ASSERT_FALSE(failed);
    // The message has to name the folder that could not be reached.
    EXPECT_NE(failed.error().find("gone"), std::string::npos) << failed.error();
    std::filesystem::remove_all(folder);
}

// A file of lines grown in place: an append lands only in the file the caller checked, and
// leaves nothing behind when it fails.
TEST(GrowingFile, AppendsOnlyToTheFileItWasToldOf) {
    const auto folder = std::filesystem::temp_directory_path() / ("tessaroke-grow-" + std::to_string(::getpid()));
    ASSERT_TRUE(create_dirs(folder));
    const auto file = folder / "s.jsonl";
    // Each case changes the file, or leaves it, between taking its facts and appending. The
    // replacement "r" is as long as the original "a", so comparing sizes alone would not notice
    // it.
    const struct {
        const char* name;
        std::function<void()> meanwhile;  // what happens between the check and the append
        std::string after;                // the file's content then
    } cases[] = {
        {"untouched", [] {}, "a\nb"},
        {"grown by someone else", [&] { ASSERT_TRUE(append_file(file, "\nx")); }, "a\nx"},
        {"replaced whole", [&] { ASSERT_TRUE(write_file_atomic(file, "r")); }, "r"},
        {"removed", [&] { std::filesystem::remove(file); }, ""},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh one-byte file, whatever the case before left behind.
        ASSERT_TRUE(write_file_atomic(file, "a"));
        const auto facts = file_facts(file);
        ASSERT_TRUE(facts.has_value());
        c.meanwhile();
        const auto appended = append_if_unchanged(file, *facts, "\nb");
        ASSERT_TRUE(appended.has_value()) << c.name << ": " << appended.error();
        // A changed or missing file is not an error: the call succeeds with an empty optional and
        // appends nothing. Errors are kept for writes that really failed.
        EXPECT_EQ(appended->has_value(), c.after == "a\nb") << c.name;
        if (*appended) {
            // The facts returned describe the file after the append, so a caller can pass them to
            // its next append without looking at the file again.
            EXPECT_EQ(**appended, file_facts(file)) << c.name;
        }
        const auto read = read_complete_lines(file);
        // For the removed file the read fails and the fallback is the empty string. An append that
        // had created the file anew would show up as its own text here.
        EXPECT_EQ(read.value_or(""), c.after) << c.name;
    }

    // A write cut short (here by the file size limit) is taken back whole.
    ASSERT_TRUE(write_file_atomic(file, "a"));
    const auto facts = file_facts(file);
    // Going over the size limit raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write fails with an error instead.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit small = previous;
    // Only the soft limit is lowered, so it can be raised again without privileges. The file has 1
    // byte and the append 7, so at most 3 of them fit before the limit of 4 stops the write.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failed = append_if_unchanged(file, *facts, "\nbbbbbb");
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // The limit and the handler are put back before the checks, since later writes in this process
    // need both.
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_FALSE(failed.has_value());
    // The part that did fit has been removed again, so the file is neither longer nor left with
    // half a line.
    EXPECT_EQ(read_complete_lines(file).value_or("?"), "a");

    // Lines at the end rewritten in place: only in the file checked, and never under a reader,
    // who keeps the bytes it took the size of.
    ASSERT_TRUE(write_file_atomic(file, "a\nold"));
    const auto before = file_facts(file);
    ASSERT_TRUE(before.has_value());
    // The file is 5 bytes long, so offset 6 lies beyond its end and the call declines with an
    // empty optional, as it does for a changed file.
    EXPECT_EQ(replace_tail_if_unchanged(file, *before, 6, "x").value(), std::nullopt);  // past the end
    {
        auto opened = CompleteLinesFile::open(file);
        ASSERT_TRUE(opened.has_value());
        // Held in an optional so that the test can release the reader while the writer thread is
        // waiting.
        std::optional<CompleteLinesFile> reader(std::move(*opened));
        // Replacing from offset 1 keeps the "a" and puts the new text in place of "\nold". The
        // checks up to the join don't return early, because destroying a std::thread that was not
        // joined ends the process.
        std::thread writer([&] { EXPECT_TRUE(replace_tail_if_unchanged(file, *before, 1, "\nnew!").value()); });
        // The pause gives the writer time to reach the file. If the thread is slower than that,
        // the check below proves less but does not fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(reader->read(0, reader->size()).value_or("?"), "a\nold");
        // The reader must be released before the join: the writer waits for it, so the other order
        // would never finish.
        reader.reset();
        writer.join();
    }
    EXPECT_EQ(read_complete_lines(file).value_or("?"), "a\nnew!");
    EXPECT_EQ(replace_tail_if_unchanged(file, *before, 1, "\nagain").value(), std::nullopt);  // changed since
    EXPECT_EQ(read_complete_lines(file).value_or("?"), "a\nnew!");

    ASSERT_TRUE(write_file_atomic(folder / "bad.jsonl", "ok\n\xE2\x82"));
    // The text ends with two bytes of a three-byte character, and the error must be the one for
    // invalid UTF-8.
    EXPECT_EQ(read_complete_lines(folder / "bad.jsonl").error(), "stream did not contain valid UTF-8");
    EXPECT_FALSE(read_complete_lines(folder).has_value());  // a folder is not a file
    std::filesystem::remove_all(folder);
}

// Read a piece at a time, a file gives the text read whole would, however its characters fall
// on the cuts between pieces, and fails where the whole read fails.
TEST(GrowingFile, ReadInPiecesGivesTheWholeText) {
    const auto folder = std::filesystem::temp_directory_path() / ("tessaroke-pieces-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The cases place characters around this offset, so they test a cut only as long as the
    // reader's pieces have this size. Change the two together.
    constexpr std::size_t kPiece = 1024 * 1024;
    const auto pieces_of = [](const std::filesystem::path& path) -> Result<std::string> {
        std::string joined;
        // TRY leaves the lambda with the error when the read fails, so text joined up to then is
        // not returned.
        TRY(read_complete_lines_in_pieces(path, [&](std::string_view piece) -> Result<void> {
            // A character has at most 4 bytes, so at most 3 bytes of an unfinished one are carried
            // over and added to the next piece.
            EXPECT_LE(piece.size(), kPiece + 3);
            joined += piece;
            return {};
        }));
        return joined;
    };
    // With one less than a piece of filler, the first byte of the next character ends one piece
    // and the rest starts the next. In the broken case that lead byte is followed by "(", which
    // can't continue it. The last literal is written in two parts because "b" would otherwise be
    // read as another hex digit.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"short", "a\nb"},
        {"two-byte character across the cut", std::string(kPiece - 1, 'x') + "\xC3\xA9" + "\nend"},
        {"three-byte character across the cut", std::string(kPiece - 2, 'x') + "\xE6\x97\xA5" + "\nend"},
        {"four-byte character across the cut", std::string(kPiece - 1, 'x') + "\xF0\x9F\x98\x80" + "\nend"},
        {"four-byte character just before the cut", std::string(kPiece - 4, 'x') + "\xF0\x9F\x98\x80" + "y"},
        {"broken character across the cut", std::string(kPiece - 1, 'x') + "\xC3(" + "\nend"},
        {"cut character at the end", std::string(kPiece + 5, 'x') + "\xE2\x82"},
        {"stray continuation byte", "a\x80" "b"},
    };
    for (const auto& c : cases) {
        const auto file = folder / "s.jsonl";
        ASSERT_TRUE(write_file_atomic(file, c.text));
        const auto whole = read_complete_lines(file);
        const auto pieces = pieces_of(file);
        ASSERT_EQ(pieces.has_value(), whole.has_value()) << c.name;
        if (whole) {
            // Compared inside EXPECT_TRUE so that a failure does not print two strings of a
            // megabyte each.
            EXPECT_TRUE(*pieces == *whole) << c.name;
        } else {
            // The text of the error has to match as well, wherever in the file the bad byte lies.
            EXPECT_EQ(pieces.error(), whole.error()) << c.name;
        }
    }
    // A taker's error ends the read with it.
    ASSERT_TRUE(write_file_atomic(folder / "s.jsonl", std::string(3 * kPiece, 'x')));
    int taken = 0;
    const auto stopped = read_complete_lines_in_pieces(folder / "s.jsonl", [&](std::string_view) -> Result<void> {
        // The text is three pieces long and the callback fails on the second, so a count of 2
        // shows that the third was not handed over.
        return ++taken == 2 ? fail("enough") : Result<void>{};
    });
    EXPECT_EQ(stopped.error(), "enough");
    EXPECT_EQ(taken, 2);
    EXPECT_FALSE(read_complete_lines_in_pieces(folder / "none", [](std::string_view) -> Result<void> { return {}; }));
    std::filesystem::remove_all(folder);
}

TEST(FolderListing, NamesEveryRegularFileInByteOrderHoweverManyReadsItTakes) {
    const testing::TempHome home;
    const auto folder = home.root() / "records";
    ASSERT_TRUE(create_dirs(folder / "sub"));
    // Long names, so the listing takes many reads of the folder's entries.
    std::vector<std::string> expected;
    for (int i = 0; i < 1500; ++i) {
        // Zero-padded numbers make byte order the same as counting order: "0002" sorts before
        // "0010", as "2" and "10" would not.
        expected.push_back(fmt::format("{:04}-{}.json", i, std::string(60, 'n')));
        ASSERT_TRUE(write_file_atomic(folder / expected.back(), "{}"));
    }
    std::filesystem::create_symlink(folder / expected.front(), folder / "z-link.json");
    // A link counts by what it points to, so this one is listed, and its "z" sorts after the
    // digits. The dangling link, the link to a folder and the folder "sub" are left out of the
    // expected names.
    expected.push_back("z-link.json");
    std::filesystem::create_symlink(folder / "gone", folder / "z-dangling.json");
    std::filesystem::create_symlink(folder / "sub", folder / "z-folder-link");

    const auto listed = list_regular_files(folder);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->names, expected);
    // The listing keeps its folder open, so a name can be looked up against that descriptor
    // without building the full path.
    EXPECT_TRUE(fstatat(listed->folder(), expected.front().c_str(), 0).has_value());  // reached by name

    const auto parent = open(home.root(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(parent.has_value());
    // The same listing by a name relative to an open parent folder must give the same result.
    const auto at = list_regular_files_at(parent->get(), "records");
    ASSERT_TRUE(at.has_value()) << at.error();
    EXPECT_EQ(at->names, expected);
    EXPECT_EQ(list_regular_files_at(parent->get(), "missing").error(), "No such file or directory");
    EXPECT_FALSE(list_regular_files(folder / expected.front()).has_value());  // a file is no folder
}

TEST(Names, PlainFileNamesAndProviderIds) {
    for (const char* good : {"abc", "a.b", ".hidden", "x..y", "550e8400-e29b"}) {
        EXPECT_TRUE(is_plain_file_name(good)) << good;
    }
    // These are std::string values because the last one holds a NUL. As a C string it would end
    // after "a", which is a good name, and the case would test nothing.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/abs", std::string("a\0b", 3)}) {
        EXPECT_FALSE(is_plain_file_name(bad)) << bad;
    }
    for (auto id : kProviderIds) {
        EXPECT_TRUE(check_provider_id(id));
    }
    // An id that is not on the list is refused, and the message repeats it exactly as it was
    // given.
    EXPECT_EQ(check_provider_id("Claude-Code").error(), "Unsupported provider: Claude-Code");
}

TEST(Times, FormatsAndParsesRfc3339) {
    EXPECT_EQ(format_rfc3339_millis(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_rfc3339_millis(1735787045678), "2025-01-02T03:04:05.678Z");
    // The written form agrees with the date library's across the range it writes itself, at its
    // ends, around leap days and before 1970, and beyond that range the library writes it.
    for (const std::int64_t millis : {std::int64_t{-62167219200000}, std::int64_t{-62167219199999}, std::int64_t{-1},
                                      std::int64_t{-1001}, std::int64_t{-86400000}, std::int64_t{951782400123},
                                      std::int64_t{4107542399999}, std::int64_t{253402300799999},
                                      std::int64_t{-62167219200001}, std::int64_t{253402300800000}}) {
        // Times before 1970 need rounding down, not toward zero: -1 is 1969-12-31T23:59:59.999Z,
        // the last millisecond of the day before.
        EXPECT_EQ(format_rfc3339_millis(millis),
                  date::format("%FT%TZ", date::sys_time<std::chrono::milliseconds>{std::chrono::milliseconds(millis)}))
            << millis;
    }
    // Offsets are taken off to reach UTC, so 22:04 at -05:00 is 03:04 on the next day. A fraction
    // may have any of the lengths shown: ".6" is 600 milliseconds, and digits after the third are
    // dropped. A space may stand for the T, but a missing offset, an impossible date or a point
    // without digits is refused.
    const struct {
        const char* text;
        std::optional<std::int64_t> millis;
    } cases[] = {
        {"2025-01-02T03:04:05.678Z", 1735787045678},
        {"2025-01-02T03:04:05Z", 1735787045000},
        {"2025-01-02T04:04:05.678123456+01:00", 1735787045678},
        {"2025-01-01T22:04:05.6-05:00", 1735787045600},
        {"2025-01-02 03:04:05Z", 1735787045000},
        {"2025-01-02T03:04:05", std::nullopt},
        {"2025-02-30T00:00:00Z", std::nullopt},
        {"2025-01-02T03:04:05.Z", std::nullopt},
        {"not a time", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_rfc3339_millis(c.text), c.millis) << c.text;
    }
    EXPECT_EQ(utc_date(std::chrono::system_clock::time_point(std::chrono::milliseconds(1735787045678))), "2025-01-02");
}

// Written digit by digit: the fewest fraction digits, before and after 1970 up to the clock's end.
TEST(Times, FormatsTheFewestFractionDigitsOfAnyTime) {
    using namespace std::chrono;
    using Time = system_clock::time_point;
    const auto at = [](sys_days day, nanoseconds since) { return Time(day.time_since_epoch() + since); };
    // The fraction has no digits, or 3, 6 or 9 of them, whichever is the shortest that loses
    // nothing: 120 milliseconds give ".120" and 120 microseconds ".000120". The last case relies
    // on a clock that counts nanoseconds in 64 bits.
    const struct {
        Time time;
        const char* text;
    } cases[] = {
        {Time(), "1970-01-01T00:00:00+00:00"},
        {Time() - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
        {at(sys_days(1900y / 3 / 1), 7ns), "1900-03-01T00:00:00.000000007+00:00"},
        {at(sys_days(2024y / 2 / 29), 12h + 120ms), "2024-02-29T12:00:00.120+00:00"},
        {at(sys_days(2025y / 1 / 2), 3h + 4min + 5s + 120us), "2025-01-02T03:04:05.000120+00:00"},
        {at(sys_days(2099y / 12 / 31), 23h + 59min + 59s + 500ms), "2099-12-31T23:59:59.500+00:00"},
        {Time::max(), "2262-04-11T23:47:16.854775807+00:00"},
    };
    for (const auto& c : cases) {
        // Unlike the millisecond form, this one writes the offset as +00:00 and not as Z.
        EXPECT_EQ(format_rfc3339_auto(c.time), c.text) << c.text;
    }
}

TEST(Utf8, ValidTextIsTheTextTheDecoderKeeps) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const std::string run(70, 'a');  // past any block the check reads at once
    // The NUL case gives its length because a C string would stop at the NUL; its 12 bytes are the
    // 11 written and the literal's own final NUL. The last case has 63 letters before a three-byte
    // character, so that character covers bytes 63 to 65 and crosses the edge of a 64-byte block.
    const Case cases[] = {
        {"empty", "", true},
        {"text with NUL and every width", std::string("a\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 12), true},
        {"the last code point", "\xF4\x8F\xBF\xBF", true},
        {"beyond it", "\xF4\x90\x80\x80", false},
        {"an overlong form", "\xC0\xAF", false},
        {"an overlong three-byte form", "\xE0\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"a lone continuation byte", "\x80", false},
        {"cut at the end", "ok\xE2\x82", false},
        {"a bad byte after a long run", run + "\xFF" + run, false},
        {"a character across a block's end", std::string(63, 'a') + "\xE2\x82\xAC" + run, true},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(tessaroke::common::is_valid_utf8(item.bytes), item.valid) << item.name;
        // The lossy decoder changes a text only where it is invalid, so getting the same bytes
        // back is a second, independent answer to the same question.
        EXPECT_EQ(tessaroke::common::lossy_utf8(item.bytes) == item.bytes, item.valid) << item.name;
    }
}

TEST(Uuid, IsLowerCaseVersionFour) {
    // Many ids: a version or variant bit set wrongly shows only in some of them.
    std::set<std::string> seen;
    for (int i = 0; i < 256; ++i) {
        const std::string id = new_uuid_v4();
        // Thirty-two hex digits and four dashes.
        ASSERT_EQ(id.size(), 36u) << id;
        for (const std::size_t dash : {8u, 13u, 18u, 23u}) {
            EXPECT_EQ(id[dash], '-') << id;
        }
        // The first digit of the third group is the version.
        EXPECT_EQ(id[14], '4') << id;
        // The top two bits of this digit are fixed to 10 and the other two are random, which
        // leaves 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        seen.insert(id);
    }
    // With 122 random bits in each id, a repeat among 256 points to a broken source of randomness,
    // not to chance.
    EXPECT_EQ(seen.size(), 256u);
}

TEST(SipHash13, MatchesKnownValuesAcrossBlockBoundaries) {
    // Keyed as the reference vectors are; lengths around one block hit the padding and the tail.
    constexpr std::uint64_t k0 = 0x0706050403020100ULL;
    constexpr std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    // The message is the bytes 0 to 15 in order, and each case hashes a prefix of it. The key
    // words are the same sixteen bytes read as two little-endian numbers.
    const std::string bytes = [] {
        std::string b;
        for (int i = 0; i < 16; ++i) {
            b += static_cast<char>(i);
        }
        return b;
    }();
    // The hash reads blocks of 8 bytes, and its last block carries the length in its top byte.
    // Seven bytes just fit beside that length, while 8 and 16 leave an empty tail.
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } cases[] = {{0, 0xabac0158050fc4dcULL},
                 {7, 0xd3927d989bb11140ULL},
                 {8, 0x369095118d299a8eULL},
                 {15, 0xd320d86d2a519956ULL},
                 {16, 0xcc4fdd1a7d908b66ULL}};
    for (const auto& c : cases) {
        EXPECT_EQ(siphash13(std::string_view(bytes).substr(0, c.length), k0, k1), c.hash) << c.length;
    }
    // Called without keys, so this pins the default ones too. Each of the two fields is followed
    // by a 0xFF byte, which can't occur in UTF-8 text and so marks where a field ends.
    EXPECT_EQ(siphash13(std::string("2025-01-01T00:00:00.000Z\xffunknown\xff")), 0x6916d8c035640d3dULL);
}

TEST(Paths, ExpandsOnlyALeadingTildeOfTheHome) {
    // The home is set to a fixed path and the config variable is cleared, so the results don't
    // depend on who runs the test.
    const tessaroke::testing::ScopedEnv home("HOME", "/home/tester");
    const tessaroke::testing::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(paths::expand_tilde("~"), "/home/tester");
    EXPECT_EQ(paths::expand_tilde("~/x/y"), "/home/tester/x/y");
    // A tilde followed by a name is left as it stands; other users' homes are not looked up.
    EXPECT_EQ(paths::expand_tilde("~user/x"), "~user/x");
    EXPECT_EQ(paths::expand_tilde("/a/~"), "/a/~");
    EXPECT_EQ(*paths::config_home(), "/home/tester/.config");
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    // A relative value in XDG_CONFIG_HOME counts as not set, so the answer is again the folder
    // under the home.
    EXPECT_EQ(*paths::config_home(), "/home/tester/.config");
}

}  // namespace
}  // namespace tessaroke::common

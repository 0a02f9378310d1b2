/*
 * Runs the system call wrappers against real files in a scratch folder and checks both outcomes: a
 * failed call hands back the errno it met, and a read returns the exact bytes written. The fixture
 * empties the folder before a test and removes it afterwards, so names expected to be missing are
 * missing and entries can be counted. Reading a whole file and replacing one atomically are
 * checked there too, including what a failed replacement leaves behind.
 */
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/files.h"

namespace tessaroke::common {
namespace {

class SystemCalls : public ::testing::Test {
protected:
    void SetUp() override {
        // A killed run can leave its folder behind and process ids come round again, so old
        // contents go first; a stale entry would upset the EEXIST, ENOENT and entry-count checks.
        std::filesystem::remove_all(folder_);
        ASSERT_TRUE(create_dirs(folder_));
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // The process id keeps two runs at the same time apart. Tests within one run get the same
    // path, one after the other.
    const std::filesystem::path folder_ =
        std::filesystem::temp_directory_path() / ("tessaroke-fd-" + std::to_string(::getpid()));
};

// Keeps only success or the error, so that calls which give a descriptor fit the table's one
// `SysResult<void>` type. The descriptor itself ends with the parameter.
SysResult<void> discard(SysResult<UniqueFd> opened) {
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return {};
}

// A failed call keeps the errno it failed with, whatever it would have given.
TEST_F(SystemCalls, FailuresKeepTheirErrno) {
    const auto file = folder_ / "file";
    ASSERT_TRUE(write_file_atomic(file, "bytes"));
    const struct {
        const char* name;
        // `rename` in the table is written `common::rename` because its path arguments would
        // otherwise bring in `std::filesystem::rename` by argument-dependent lookup.
        std::function<SysResult<void>()> call;
        int code;
    } cases[] = {
        {"open of a missing file", [&] { return discard(open(folder_ / "missing", O_RDONLY)); }, ENOENT},
        {"open of a folder for writing", [&] { return discard(open(folder_, O_WRONLY)); }, EISDIR},
        {"openat below a file", [&] { return discard(openat(AT_FDCWD, (file / "x").c_str(), O_RDONLY)); }, ENOTDIR},
        {"fstat of no descriptor",
         []() -> SysResult<void> {
             TRY(fstat(-1));
             return {};
         },
         EBADF},
        {"read_all of a folder",
         [&]() -> SysResult<void> {
             // A folder opens for reading without error, so EISDIR here can only come from the
             // read.
             const auto fd = TRY(open(folder_, O_RDONLY | O_DIRECTORY));
             std::string out;
             return read_all(fd.get(), out);
         },
         EISDIR},
        {"write_all to a read-only descriptor",
         [&]() -> SysResult<void> {
             const auto fd = TRY(open(file, O_RDONLY));
             return write_all(fd.get(), "more");
         },
         EBADF},
        {"flock of no descriptor", [] { return flock(-1, LOCK_SH); }, EBADF},
        {"close of no descriptor", [] { return close(UniqueFd()); }, EBADF},
        {"mkdir of a folder that is there", [&] { return mkdir(folder_, 0700); }, EEXIST},
        {"rename of a missing file", [&] { return common::rename(folder_ / "missing", folder_ / "other"); }, ENOENT},
    };
    for (const auto& c : cases) {
        const auto result = c.call();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code, c.code) << c.name;
    }
}

TEST_F(SystemCalls, ReadsGiveBackWhatWasWritten) {
    const auto path = folder_ / "file";
    {
        auto fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(write_all(fd->get(), "first line\nsecond"));
        ASSERT_TRUE(close(std::move(*fd)));
    }
    const auto fd = open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd);
    // "first line" and the newline take 11 bytes and "second" takes 6: the size is 17, offset 11
    // starts "second", and offset 17 is the end.
    EXPECT_EQ(fstat(fd->get())->st_size, 17);
    char buffer[6];
    EXPECT_EQ(pread(fd->get(), buffer, 11), 6u);
    EXPECT_EQ(std::string(buffer, 6), "second");
    EXPECT_EQ(pread(fd->get(), buffer, 17), 0u);  // the end of the file
    std::string all = "kept:";
    // `pread` does not move the file offset, so `read_all` still starts at byte 0; it appends to
    // what the string already holds.
    ASSERT_TRUE(read_all(fd->get(), all));
    EXPECT_EQ(all, "kept:first line\nsecond");
}

TEST_F(SystemCalls, WholeFilesReadBackWhateverTheirSizeAndTheRoomGiven) {
    const auto path = folder_ / "whole";
    for (const std::size_t size : {0, 1, 15, 16, 65535, 65536, 65537, 200001}) {
        std::string written(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // A period of 23 divides no power of two: byte 65536 is 'j' (65536 % 23 is 9), not
            // 'a', so a block lost, repeated or swapped shows up.
            written[i] = static_cast<char>('a' + i % 23);
        }
        ASSERT_TRUE(write_file_atomic(path, written));
        const auto whole = read_regular_file(path);
        ASSERT_TRUE(whole.has_value()) << size;
        EXPECT_EQ(*whole, written) << size;
        // Spare capacity asked for beyond "kept:": none, one byte, or just enough for the file,
        // where the end must still be found once that room is full.
        for (const std::size_t room : {std::size_t{0}, std::size_t{1}, size}) {
            const auto fd = open(path, O_RDONLY | O_CLOEXEC);
            ASSERT_TRUE(fd);
            std::string read = "kept:";
            read.reserve(read.size() + room);
            ASSERT_TRUE(read_all(fd->get(), read));
            EXPECT_EQ(read, "kept:" + written) << size << " with room " << room;
        }
    }
    // A file longer than the size it gives (here 0): read on to its end, not to that size.
    const auto status = read_regular_file("/proc/self/status");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_NE(status->find("\nVmRSS:"), std::string::npos) << *status;
    EXPECT_EQ(status->back(), '\n');
}

TEST_F(SystemCalls, DescribedWordsTheFailureOnce) {
    const auto failed = [](const SysError& error) { return "Failed to read x: " + error.text(); };
    const auto missing = described(open(folder_ / "missing", O_RDONLY), failed);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read x: No such file or directory");
    // A success passes through without the wording function having any say.
    EXPECT_TRUE(described(mkdir(folder_ / "new", 0700), failed));
}

// A write that fails after its temporary file was made leaves nothing behind.
TEST_F(SystemCalls, FailedAtomicWriteRemovesItsTemporaryFile) {
    const auto target = folder_ / "target";
    ASSERT_TRUE(create_dirs(target / "inside"));  // a full folder cannot be renamed over
    const auto written = write_file_atomic(target, "bytes");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().rfind("Failed to write " + target.string() + ": ", 0), 0u) << written.error();
    // Counts direct entries only: `target` is the one expected, and a leftover temporary file
    // beside it would make two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 1);
}

}  // namespace
}  // namespace tessaroke::common

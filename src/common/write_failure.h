#pragma once
// Telling a write that failed from other failures, several layers above the writer.

#include <filesystem>
#include <optional>
#include <string>

namespace tessaroke::common {

// A file or folder that could not be written, and the system's reason.
struct WriteFailure {
    std::filesystem::path path;
    std::string reason;
};

// While one lives on a thread, the first write there that fails (a file written through the
// writers of common/files, a folder made by its create_dirs) is noted in it: a caller several layers above
// the writer can tell a session that could not be written from one that could not be read.
// Watches nest; the innermost one is told.
class WriteFailureWatch {
public:
    WriteFailureWatch();
    ~WriteFailureWatch();
    WriteFailureWatch(const WriteFailureWatch&) = delete;
    WriteFailureWatch& operator=(const WriteFailureWatch&) = delete;

    const std::optional<WriteFailure>& first() const { return first_; }
    void note(const std::filesystem::path& path, std::string reason);

private:
    WriteFailureWatch* outer_;
    std::optional<WriteFailure> first_;
};

// From now on every write of a file through the writers of common/files fails with this error
// number (none: writes work again), as a full disk makes them fail. For tests only.
void fail_file_writes_for_tests(std::optional<int> error);

}  // namespace tessaroke::common

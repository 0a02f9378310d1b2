/*
 * Runs libgit2's start-up through one flag shared by all callers.
 */
#include "git/git.h"

#include <mutex>

namespace tessaroke::git {

void ensure_init() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

}  // namespace tessaroke::git

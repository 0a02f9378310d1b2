/*
 * Builds a real Git repository on disk so that a test can run the application's Git code against
 * known history. The constructor makes the folder, points libgit2 away from configuration outside
 * it and opens the repository. Writing and removing touch just the working tree; a change enters
 * history when its path is passed to a commit, so a test can also leave edits uncommitted. The
 * folder goes away with the object.
 */
#pragma once
// A repository made for one test in a temporary folder, committed to with libgit2.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/git.h"

namespace tessaroke::testing {

class TempRepo {
public:
    TempRepo() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaroke-git-diff-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        git::ensure_init();
        // The user's own git configuration (line-ending conversion, excludes) stays out of tests.
        static const bool isolated = [] {
            // Nothing here creates this folder, so libgit2 finds no configuration file in it. The
            // search path is process-wide, so setting it for the first repository covers later
            // ones too.
            const std::string none = (std::filesystem::temp_directory_path() / "tessaroke-no-git-config").string();
            for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL}) {
                git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, none.c_str());
            }
            return true;
        }();
        (void)isolated;
        git_repository* raw = nullptr;
        EXPECT_EQ(git_repository_init(&raw, root_.c_str(), 0), 0);
        repo_.reset(raw);
    }
    // The repository handle is still open here, because members are destroyed after this body;
    // POSIX allows files to be unlinked while in use.
    ~TempRepo() { std::filesystem::remove_all(root_); }

    const std::filesystem::path& root() const { return root_; }

    void write(const std::string& path, const std::string& bytes) const {
        std::filesystem::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path, std::ios::binary) << bytes;
    }
    void remove(const std::string& path) const { std::filesystem::remove(root_ / path); }

    // Stages the named paths as they are now (a missing one as removed) and commits.
    std::string commit(const std::vector<std::string>& paths) {
        git_index* raw_index = nullptr;
        EXPECT_EQ(git_repository_index(&raw_index, repo_.get()), 0);
        const git::Index index(raw_index);
        for (const auto& path : paths) {
            // After write("a") and commit({"a"}), a remove("a") followed by commit({"a"}) takes
            // this second branch and records the deletion.
            const int rc = std::filesystem::exists(root_ / path) ? git_index_add_bypath(index.get(), path.c_str())
                                                    : git_index_remove_bypath(index.get(), path.c_str());
            EXPECT_EQ(rc, 0) << path;
        }
        EXPECT_EQ(git_index_write(index.get()), 0);
        git_oid tree_id;
        EXPECT_EQ(git_index_write_tree(&tree_id, index.get()), 0);
        git_tree* raw_tree = nullptr;
        EXPECT_EQ(git_tree_lookup(&raw_tree, repo_.get(), &tree_id), 0);
        const git::Tree tree(raw_tree);
        git_signature* raw_sig = nullptr;
        // The fixed time and offset keep the clock out of the commit id: equal trees and parents
        // give equal ids.
        EXPECT_EQ(git_signature_new(&raw_sig, "Test", "test@example.invalid", 1700000000, 0), 0);
        const git::Signature sig(raw_sig);
        git::Commit parent;
        git_oid head;
        // Before the first commit HEAD names a branch that does not exist yet, so the lookup
        // fails, parent stays empty and the commit gets zero parents.
        if (git_reference_name_to_id(&head, repo_.get(), "HEAD") == 0) {
            git_commit* raw_parent = nullptr;
            EXPECT_EQ(git_commit_lookup(&raw_parent, repo_.get(), &head), 0);
            parent.reset(raw_parent);
        }
        const git_commit* parents[] = {parent.get()};
        git_oid id;
        EXPECT_EQ(git_commit_create(&id, repo_.get(), "HEAD", sig.get(), sig.get(), nullptr, "commit", tree.get(),
                                    parent ? 1 : 0, parents),
                  0);
        char hex[GIT_OID_HEXSZ + 1] = {};
        git_oid_tostr(hex, sizeof hex, &id);
        return hex;
    }

private:
    std::filesystem::path root_;
    git::Repository repo_;
};

}  // namespace tessaroke::testing

/*
 * Checks update signatures against keys and signatures made by the signing helpers, not against
 * stored samples. The suite creates two key pairs and one package once, and the tests then sign
 * that package, change one part and expect verify or decode_public_key to name the reason.
 * Signatures and the key setting are passed as base64 of the whole minisign text, comment lines
 * included.
 */
#include <gtest/gtest.h>

#include "shell/plugins/updater/minisign.h"
#include "shell/plugins/updater/signing.h"

namespace tessaroke::shell::plugins::updater {
namespace {

using testing::base64;

class Minisign : public ::testing::Test {
protected:
    // Runs once for the suite, so the keys are made a single time. The tests share these files and
    // must leave the package itself unchanged.
    static void SetUpTestSuite() {
        home_ = new testing::TempHome();
        release_ = new testing::SigningKey(testing::make_signing_key(home_->root(), "release"));
        other_ = new testing::SigningKey(testing::make_signing_key(home_->root(), "other"));
        testing::write_file(home_->root() / "package", "new executable\n");
    }
    static void TearDownTestSuite() {
        delete release_;
        delete other_;
        // Freed last, because the key files lie in this folder.
        delete home_;
    }
    // Unwraps without a check; a setting that did not decode is caught by
    // PublicKeySettingMustBeAKeyFile.
    static PublicKey release_key() { return *decode_public_key(release_->setting()); }
    static std::string package() { return testing::read_file(home_->root() / "package"); }

    // Static because the suite hooks run without a fixture object.
    static inline testing::TempHome* home_;
    static inline testing::SigningKey* release_;
    static inline testing::SigningKey* other_;
};

TEST_F(Minisign, SignaturesOfTheToolVerify) {
    // minisign signs either a hash of the file or, in the legacy form, the file itself. verify has
    // to tell them apart from the signature, as it is given no flag.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy, over the file" : "prehashed");
        const std::string signature = testing::sign_file(*release_, home_->root() / "package", legacy);
        EXPECT_TRUE(verify(release_key(), signature, package()).has_value());
    }
}

TEST_F(Minisign, WrongOrTamperedSignaturesAreRefused) {
    const std::string good = testing::sign_file(*release_, home_->root() / "package");
    // Read before the table signs the same package with the other key, so this text belongs to the
    // release key.
    const std::string file = testing::read_file(home_->root() / "package.minisig");
    std::string new_comment = file;
    // The leading newline keeps the search from stopping inside "untrusted comment: ". The
    // searched text is 18 characters long, so the replacement starts at the first character of the
    // comment's value.
    new_comment.replace(new_comment.find("\ntrusted comment: ") + 18, 9, "timestamp:0 forged ");

    // Another key has its own error text, while a changed package and a changed comment share one.
    // The trusted comment is covered by a second signature in the file, so editing it fails even
    // though the package still matches.
    const struct {
        const char* name;
        std::string signature;
        std::string message;
        const char* error;
    } cases[] = {
        {"another key", testing::sign_file(*other_, home_->root() / "package"), package(),
         "the update package was signed with another key than the configured public key"},
        {"changed package", good, package() + "x",
         "the update package signature does not verify against the configured public key"},
        {"changed trusted comment", base64(new_comment), package(),
         "the update package signature does not verify against the configured public key"},
        {"not base64", "%%%", package(), "the update package signature is not a valid minisign signature"},
        {"empty", "", package(), "the update package signature is not a valid minisign signature"},
        {"lines missing", base64(file.substr(0, file.find("trusted comment"))), package(),
         "the update package signature is not a valid minisign signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = verify(release_key(), c.signature, c.message);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }
}

TEST_F(Minisign, PublicKeySettingMustBeAKeyFile) {
    EXPECT_TRUE(decode_public_key(release_->setting()).has_value());
    const std::string key_file = testing::read_file(release_->public_file);
    // Skips the comment line and leaves only the line with the key.
    const std::string key_line = key_file.substr(key_file.find('\n') + 1);
    // An unset key has its own text, so a build without one can be told from a damaged setting.
    // The key line is valid base64 itself but does not decode to a key file. "Edabc" is 5 bytes,
    // where a minisign public key has 42.
    const struct {
        const char* name;
        std::string setting;
        const char* error;
    } cases[] = {
        {"unset", "", "no update public key is configured"},
        {"the key line alone", key_line, "the configured update public key is not a valid minisign public key"},
        {"base64 of the key line alone", base64(key_line),
         "the configured update public key is not a valid minisign public key"},
        {"short key", base64("untrusted comment: k\n" + base64("Edabc") + "\n"),
         "the configured update public key is not a valid minisign public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_public_key(c.setting);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.error);
    }
}

}  // namespace
}  // namespace tessaroke::shell::plugins::updater

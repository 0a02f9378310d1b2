#pragma once
// What the updater's tests sign and serve with: minisign key pairs made by the minisign tool,
// and a certificate authority of their own with a certificate for 127.0.0.1.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::testing {

inline void run_or_fail(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

inline std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

struct SigningKey {
    std::filesystem::path public_file, secret_file;
    // The form the updater's `pubkey` setting takes: base64 of the public-key file.
    std::string setting() const { return base64(read_file(public_file)); }
};

inline SigningKey make_signing_key(const std::filesystem::path& folder, const std::string& name) {
    SigningKey key{folder / (name + ".pub"), folder / (name + ".key")};
    run_or_fail("minisign -G -W -p '" + key.public_file.string() + "' -s '" + key.secret_file.string() + "'");
    return key;
}

// The base64 of the signature file, as a release manifest carries it.
inline std::string sign_file(const SigningKey& key, const std::filesystem::path& file, bool legacy = false) {
    const std::filesystem::path signature = file.string() + ".minisig";
    run_or_fail(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + key.secret_file.string() + "' -m '" +
                file.string() + "' -x '" + signature.string() + "'");
    return base64(read_file(signature));
}

struct TestAuthority {
    std::filesystem::path ca, certificate, key;
};

inline TestAuthority make_test_authority(const std::filesystem::path& folder) {
    const std::string f = folder.string();
    TestAuthority made{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run_or_fail("openssl req -x509 " + ec + " -keyout '" + f + "/ca.key' -out '" + f +
                "/ca.pem' -days 2 -subj /CN=tessaroke-test-ca");
    run_or_fail("openssl req " + ec + " -keyout '" + f + "/server.key' -out '" + f +
                "/server.csr' -subj /CN=127.0.0.1");
    run_or_fail("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > '" + f + "/san.ext' && openssl x509 -req -in '" +
                f + "/server.csr' -CA '" + f + "/ca.pem' -CAkey '" + f + "/ca.key' -CAcreateserial -days 2 -out '" + f +
                "/server.pem' -extfile '" + f + "/san.ext'");
    return made;
}

}  // namespace tessaroke::testing

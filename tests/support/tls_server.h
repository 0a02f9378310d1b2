#pragma once
// A loopback HTTPS server for tests, with a certificate authority made for the run: the client
// trusts that authority through the test-only setting of common/curl.h, verification stays on.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

namespace tessaroke::testing {

// The authority and a certificate for 127.0.0.1, made once per process under a temporary folder.
struct TestCertificates {
    std::filesystem::path ca_file, cert_file, key_file;
};
const TestCertificates& test_certificates();

// Starts on a free port of 127.0.0.1 once routes are set up by `configure`; stops when destroyed.
class TlsServer {
public:
    template <typename Configure>
    explicit TlsServer(Configure&& configure)
        : server_(std::make_unique<httplib::SSLServer>(test_certificates().cert_file.c_str(),
                                                       test_certificates().key_file.c_str())) {
        configure(*server_);
        start();
    }
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(std::string_view path) const { return "https://" + host() + std::string(path); }

private:
    void start();

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace tessaroke::testing

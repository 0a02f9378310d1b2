/*
 * Makes the certificates for a loopback HTTPS server by running the openssl command, then runs
 * that server on its own thread. The certificates must exist before the server object is built,
 * because its constructor loads them; start() then checks them, binds and begins to serve.
 */
#include "support/tls_server.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace tessaroke::testing {
namespace {

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("test certificate step failed: " + command);
}

}  // namespace

// The steps depend on each other: the authority comes first, then the server's key and request,
// then the signature over that request. A failed step throws.
const TestCertificates& test_certificates() {
    static const TestCertificates certificates = [] {
        char folder_template[] = "/tmp/tessaroke-tls-XXXXXX";
        const char* made = mkdtemp(folder_template);
        if (made == nullptr) throw std::runtime_error("cannot make a folder for test certificates");
        const std::filesystem::path folder(made);
        const TestCertificates c{folder / "ca.crt", folder / "server.crt", folder / "server.key"};
        const std::string dir = folder.string();
        const std::string quiet = " >/dev/null 2>&1";
        run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                        "-subj /CN=tessaroke-test-ca -keyout {0}/ca.key -out {0}/ca.crt{1}",
                        dir, quiet));
        run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
                        "-keyout {0}/server.key -out {0}/server.csr{1}",
                        dir, quiet));
        // The address goes into an extension file because clients match an IP address against
        // subjectAltName, not against the common name in the request.
        run(fmt::format("printf 'subjectAltName=IP:127.0.0.1\\n' > {0}/san.ext && openssl x509 -req -days 2 "
                        "-in {0}/server.csr -CA {0}/ca.crt -CAkey {0}/ca.key -CAcreateserial -extfile {0}/san.ext "
                        "-out {0}/server.crt{1}",
                        dir, quiet));
        return c;
    }();
    return certificates;
}

void TlsServer::start() {
    if (!server_->is_valid()) throw std::runtime_error("the test TLS server could not load its certificate");
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test TLS server found no free port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket listens from the bind on, so a client may connect before the loop runs.
}

// Stopping makes the listen call return, which lets the join finish; destroying a thread that is
// still joinable would end the process.
TlsServer::~TlsServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tessaroke::testing

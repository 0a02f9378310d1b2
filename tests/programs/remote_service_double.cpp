// The remote-service double as a program of its own, for the browser tests: it signs the
// browser in as one account and accepts uploads. Prints "Remote service: <url>" once it
// listens, then one JSON line per request it receives (method, path, target, authorization),
// and stops when its standard input closes.
//
// Arguments: --key K --tenant-id T --tenant-name N --user JSON (the /auth/session `user`),
// --upload-status S (the status of every upload reply, 200 unless given).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/remote_service.h"

int main(int argc, char** argv) {
    std::map<std::string, std::string> options{{"--key", "e2e-key"},
                                               {"--tenant-id", "tenant-e2e"},
                                               {"--tenant-name", "E2E Tenant"},
                                               {"--user", R"({"username":"e2e-user","name":"E2E User"})"},
                                               {"--upload-status", "200"}};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!options.contains(argv[i])) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
        options[argv[i]] = argv[i + 1];
    }
    int upload_status = 0;
    try {
        upload_status = std::stoi(options["--upload-status"]);
    } catch (const std::exception&) {
        std::fprintf(stderr, "--upload-status wants a number\n");
        return 2;
    }
    tessaroke::testing::RemoteService service;
    service.sign_in_as({.key = options["--key"],
                        .tenant_id = options["--tenant-id"],
                        .tenant_name = options["--tenant-name"],
                        .user_json = options["--user"]});
    service.set_reply("GET", "/api/agent-sessions/check-hash", {.body = R"({"needsUpload":true})"});
    for (const char* path : {"/api/agent-sessions/upload-v2", "/api/agent-sessions/upload", "/api/session-metrics/upload"}) {
        service.set_reply("POST", path, {.status = upload_status, .body = "{}"});
    }
    std::printf("Remote service: %s\n", service.url().c_str());
    std::fflush(stdout);

    std::atomic<bool> stdin_open{true};
    std::thread reader([&] {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        stdin_open = false;
    });
    std::size_t printed = 0;
    while (stdin_open) {
        service.wait_for_requests(printed + 1, std::chrono::milliseconds(100));
        const auto requests = service.requests();
        for (; printed < requests.size(); ++printed) {
            const auto& request = requests[printed];
            const nlohmann::json line{{"method", request.method},
                                      {"path", request.path},
                                      {"target", request.target},
                                      {"authorization", request.header("authorization").value_or("")}};
            std::printf("%s\n", line.dump().c_str());
        }
        std::fflush(stdout);
    }
    reader.join();
    service.stop();
    return 0;
}

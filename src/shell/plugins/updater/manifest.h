#pragma once
// The release manifest that the update endpoint answers, reduced to what the running platform needs.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::shell::plugins::updater {

struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // the package, always https
    std::string signature;  // base64 of the minisign signature file
    nlohmann::json raw;     // the manifest as served
};

// "linux-x86_64" and the like: the operating system and processor this build runs on.
std::string_view build_os();
std::string_view build_arch();
std::string platform_key();

// Replaces "{{target}}" and "{{arch}}" in an endpoint template.
std::string fill_endpoint(std::string_view endpoint_template, std::string_view target, std::string_view arch);

// Takes the manifest's entry for `platform`, or its top-level url and signature.
Result<Release> read_manifest(std::string_view body, std::string_view platform);

// True for an absolute https URL with a host.
bool is_https_url(std::string_view url);

}  // namespace tessaroke::shell::plugins::updater

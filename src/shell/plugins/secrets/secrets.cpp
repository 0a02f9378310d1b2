/*
 * Reads, writes and deletes short text values in the desktop's Secret Service through libsecret's
 * synchronous calls, which block the calling thread. Each command first checks the name against a
 * fixed list, then finds the item by the schema and a single "vendor" attribute holding that name.
 * Bad arguments get a specific message, while failures of the service all end in one fixed text.
 * The plugin object keeps no state between calls.
 */
#include "shell/plugins/secrets/secrets.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <libsecret/secret.h>

#include "shell/plugins/args.h"

namespace tessaroke::shell::plugins::secrets {
namespace {

// These strings are also the stored attribute values: renaming one leaves the item saved under the
// old name out of reach.
constexpr std::array<std::string_view, 3> kNames = {"claude", "gemini", "openai"};
// A key is a short token; anything far larger is a paste gone wrong, not a key.
constexpr std::size_t kMaxValue = 16 * 1024;

// Static because libsecret receives a pointer to it. With SECRET_SCHEMA_NONE the schema's name
// takes part in matching, so changing that name would hide items already stored. The null entry
// ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.tessaroke.desktop.AiKey",
        SECRET_SCHEMA_NONE,
        {{"vendor", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// The service's own message could name the item; the page gets one fixed text instead.
InvokeResult unavailable(GError* failure) {
    // Takes over the GError and frees it; callers must not touch it afterwards.
    g_clear_error(&failure);
    return error(std::string(kUnavailable));
}

Result<std::string> name_arg(const Invocation& call) {
    auto name = TRY(text_arg(call, "name"));
    if (!known_name(name)) {
        // Lists the accepted names and leaves out the one received.
        return fail(fmt::format("Unknown secret name: expected one of {}", fmt::join(kNames, ", ")));
    }
    return name;
}

InvokeResult get(const AppHandle&, const Invocation& call, const acl::CollectedScopes&) {
    auto name = name_arg(call);
    if (!name) {
        return error(name.error());
    }
    GError* failure = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &failure, "vendor", name->c_str(), nullptr);
    // A null result means either no item or a failure, so the error has to be tested first.
    if (failure != nullptr) {
        return unavailable(failure);
    }
    if (found == nullptr) {
        return Json(nullptr);
    }
    Json value = Json(std::string(found));
    secret_password_free(found);  // wipes the copy libsecret made
    return value;
}

InvokeResult set(const AppHandle&, const Invocation& call, const acl::CollectedScopes&) {
    auto name = name_arg(call);
    if (!name) {
        return error(name.error());
    }
    const auto it = call.args.find("value");
    if (it == call.args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return error(arg_error(call, "value", "a non-empty string"));
    }
    const std::string& value = it->get_ref<const std::string&>();
    // The size counts bytes: 16384 pass, 16385 do not. The value goes to libsecret as a C string,
    // so "ab\0cd" would be stored as "ab" without the NUL check.
    if (value.size() > kMaxValue || value.find('\0') != std::string::npos) {
        return error(fmt::format("A key may hold at most {} bytes and no NUL character", kMaxValue));
    }
    // Display text for keyring tools; lookups go by the attribute, not by this label.
    const std::string label = fmt::format("Tessaroke AI key ({})", *name);
    GError* failure = nullptr;
    // An item already stored with the same attributes is replaced, so setting a name twice leaves
    // the later value.
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                    &failure, "vendor", name->c_str(), nullptr)) {
        return unavailable(failure);
    }
    return Json(nullptr);
}

InvokeResult remove(const AppHandle&, const Invocation& call, const acl::CollectedScopes&) {
    auto name = name_arg(call);
    if (!name) {
        return error(name.error());
    }
    GError* failure = nullptr;
    // Clearing an item that is not there is not a failure.
    secret_password_clear_sync(schema(), nullptr, &failure, "vendor", name->c_str(), nullptr);
    // The call returns false both when nothing matched and when it failed, so only the error tells
    // them apart.
    if (failure != nullptr) {
        return unavailable(failure);
    }
    return Json(nullptr);
}

class SecretStore final : public Plugin {
public:
    std::string name() const override { return "secrets"; }
    std::map<std::string, ModuleCommand> commands() override {
        return {{"get", get}, {"set", set}, {"delete", remove}};
    }
};

}  // namespace

// Exact, case-sensitive match: "Claude" and an empty name are refused.
bool known_name(std::string_view name) {
    for (const std::string_view known : kNames) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<Plugin> module() { return std::make_unique<SecretStore>(); }

}  // namespace tessaroke::shell::plugins::secrets

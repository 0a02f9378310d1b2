#pragma once
// The application's own context: identity, the main window, module settings, the front end's
// access list and the embedded front end.

#include "result.h"
#include "shell/context.h"

namespace tessaroke::main {

Result<shell::ContextPtr> build_application_context();

// True for a semantic version "MAJOR.MINOR.PATCH" with optional "-pre" and "+build" parts.
bool is_semantic_version(std::string_view text);

}  // namespace tessaroke::main

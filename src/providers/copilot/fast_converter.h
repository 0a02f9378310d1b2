#pragma once
// The common GitHub Copilot CLI events written as canonical lines straight from the fast
// reader's values (common/fast_json), with no JSON tree built: the bytes the converter writes
// for the same event, or nothing where the converter must do it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "providers/copilot/parser.h"

namespace tessaroke::providers::copilot::fast_converter {

// An event line's envelope, as views into the fast reader's value; they live until the next
// fast read on the same thread.
struct EventView {
    std::string_view type;
    std::string_view id;
    std::string_view timestamp;
    std::optional<std::string_view> parent_id;
    std::optional<std::string_view> agent_id;
    simdjson::dom::element data;
};

// The envelope of `line` when it reads the fast way as parser::parse_event reads it; nothing
// when only parse_event may read it (it then gives the event or its error). `readable_after`
// as for common::parse_strict_view.
std::optional<EventView> read_event(std::string_view line, std::size_t readable_after);

// Appends what converter::append_canonical_lines appends for the same event, `state` carried
// on the same way. False, with `out` and `state` as they were, where the converter must write
// it: the kinds that are rare in a log (a start, a note, an error, an abort, a shutdown, a
// compaction) or carry counts it adds up (a usage record),
// and forms only it converts (a tool's arguments as text, a result that is not text, a tool
// without a name, a result without a call id).
bool append_lines(const EventView& event, std::string_view session_id, const std::optional<std::string>& cwd,
                  parser::ConversionState& state, std::string& out, bool lines_before);

}  // namespace tessaroke::providers::copilot::fast_converter

#pragma once
// A Gemini CLI session file converted straight from the fast reader's values (common/fast_json),
// with no JSON tree built for its messages: the log folded with each message kept as its line,
// then each line that stays written as canonical lines. Whatever the fast reader cannot vouch
// for reading as the strict reader does is left to the parser and the converter.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/gemini/parser.h"

namespace tessaroke::providers::gemini::fast_converter {

class FastSession {
public:
    // What parser::parse_session_log (`log`) or parser::parse_session reads from `text`, when
    // the fast reader reads every record of it as those do; nothing otherwise (a record only the
    // strict reader reads, a message list replaced whole, a message that does not read), and the
    // caller goes the strict way, which gives the session or its error. `text` outlives the answer;
    // `readable_after` bytes after it may be read (see common::parse_strict_view).
    static std::optional<FastSession> read(std::string_view text, bool log, std::size_t readable_after = 0);

    // The header's fields and the replies taken out of the conversation; no messages.
    const parser::GeminiSession& header() const { return header_; }

    // Visits the messages in order, each read strictly, until `visit` answers true. False when
    // one does not read.
    bool visit_messages(const std::function<bool(const parser::GeminiMessage&)>& visit) const;

    // Appends what converter::to_transcript writes for the session without sub-agents. False,
    // with `out` in any state, where the converter must write it (it gives the text or its error).
    // `subjects_lost`, when given, gets the place ("line N" of a log, "message N" of a document)
    // of each message a thought of which lost its subject.
    bool write_transcript(const std::optional<std::string>& cwd, std::string& out,
                          std::vector<std::string>* subjects_lost = nullptr) const;

private:
    std::string_view text_;
    std::size_t readable_after_ = 0;
    bool log_ = false;
    parser::GeminiSession header_;
    std::vector<std::string_view> lines_;  // a log's messages, each as its record's line
};

}  // namespace tessaroke::providers::gemini::fast_converter

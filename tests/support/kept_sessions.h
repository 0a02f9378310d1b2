#pragma once
// The steps a live converter that keeps few sessions goes through in the providers' tests:
// before each, some other sessions change (enough of them let this one go), then this one grows
// by the step's bytes and is converted, by the mode the step names, to what a whole conversion
// writes.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tessaroke::testing {

template <class Mode>
struct KeptSessionStep {
    const char* name;
    int others_before;  // other sessions converted first
    std::string bytes;  // then appended to this one
    Mode mode;
};

// `others(n)` converts n other sessions, `grow(bytes)` appends to this one, `check(step)`
// converts it and compares it with a whole conversion.
template <class Mode>
void run_kept_session_steps(const std::vector<KeptSessionStep<Mode>>& steps, const std::function<void(int)>& others,
                            const std::function<void(const std::string&)>& grow,
                            const std::function<void(const KeptSessionStep<Mode>&)>& check) {
    for (const auto& step : steps) {
        others(step.others_before);
        grow(step.bytes);
        check(step);
    }
}

}  // namespace tessaroke::testing

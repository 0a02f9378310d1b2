#pragma once
// Hostile JSON made by nesting: text for the readers and built values for the code that takes
// a value already parsed. Both are made without recursion, so the test itself cannot be the
// one that runs out of stack.

#include <cstddef>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tessaroke::testing {

enum class Nesting { Arrays, Objects };

// `levels` containers around a 1: "[[1]]" or {"a":{"a":1}} for two.
inline std::string nested_json(std::size_t levels, Nesting kind) {
    const std::string open = kind == Nesting::Arrays ? "[" : "{\"a\":";
    const char close = kind == Nesting::Arrays ? ']' : '}';
    std::string text;
    text.reserve(levels * (open.size() + 1) + 1);
    for (std::size_t i = 0; i < levels; ++i) {
        text += open;
    }
    text += '1';
    text.append(levels, close);
    return text;
}

// The same shape as a value (the library frees even a deep one without recursing).
template <typename Json = nlohmann::ordered_json>
Json nested_value(std::size_t levels, Nesting kind) {
    Json value = 1;
    for (std::size_t i = 0; i < levels; ++i) {
        Json outer = kind == Nesting::Arrays ? Json::array() : Json::object();
        if (kind == Nesting::Arrays) {
            outer.push_back(std::move(value));
        } else {
            outer["a"] = std::move(value);
        }
        value = std::move(outer);
    }
    return value;
}

}  // namespace tessaroke::testing

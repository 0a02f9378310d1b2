#pragma once
// Stand-ins for running shell code in tests: a context with the real access list and a few
// assets, and a window that records what it is sent.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.h"

namespace tessaroke::testing {

shell::ContextPtr test_context();

class RecordingWindow final : public shell::Window {
public:
    explicit RecordingWindow(std::string label) : label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    void deliver(const std::string& event, const std::string& payload_json) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload_json);
    }
    void set_theme(const std::optional<std::string>& theme) override {
        std::lock_guard lock(mutex_);
        theme_ = theme;
    }
    std::string theme() const override {
        std::lock_guard lock(mutex_);
        return theme_.value_or("light");
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::string label_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::optional<std::string> theme_;
};

// Invokes through the shell as the page in window "main" would, and waits for the one reply.
shell::InvokeResult invoke_and_wait(const shell::AppHandle& app, std::string command, shell::Json args,
                                    std::string window = "main", bool local = true);

}  // namespace tessaroke::testing

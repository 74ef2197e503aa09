#pragma once
// What the relay suites hand the Codex configuration writer: the model
// catalogue's own rules and a computer-use guard that counts the edits it is
// asked for and changes nothing.
#include <atomic>
#include <memory>

#include "relay/neighbours.h"
#include "testlib/catalog_rules.h"

namespace vv::relay {

struct CountingGuard : ComputerUseServices {
    mutable std::atomic<int> applied{0};
    std::optional<std::filesystem::path> computer_use_runtime_locate(const std::filesystem::path&) const override {
        return std::nullopt;
    }
    Result<std::optional<std::filesystem::path>> computer_use_bundled_marketplace_write(
        const std::filesystem::path&) const override {
        return std::optional<std::filesystem::path>();
    }
    Result<std::string> computer_use_config_apply(std::string_view config_text,
                                                  const std::optional<std::filesystem::path>&,
                                                  const std::optional<std::filesystem::path>&) const override {
        ++applied;
        return std::string(config_text);
    }
};

inline ConfigNeighbours test_neighbours(std::shared_ptr<const CountingGuard> guard = std::make_shared<CountingGuard>()) {
    return ConfigNeighbours{.catalog = testlib::catalog_rules_shared(), .computer_use = std::move(guard)};
}

}  // namespace vv::relay

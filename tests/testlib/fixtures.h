#pragma once
// Small fixtures shared by the test suites: a temporary folder that removes
// itself, scoped environment variables, and the bound of a wait for an event.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

namespace vv::testlib {

// How long a test waits for the event it is about before it counts as hung: a
// loaded machine is slow by seconds, never by this much, so only a hang misses
// it. (Below the suites' own time-out, so that the test says what it waited for.)
inline constexpr std::chrono::seconds kHangGuard{120};

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vv-test-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        path_ = made ? made : tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) one environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A home of the test's own: HOME and the XDG folders point into a temporary folder.
class ScopedHome {
public:
    ScopedHome()
        : home_("HOME", dir_.path().string()),
          config_("XDG_CONFIG_HOME", std::nullopt),
          data_("XDG_DATA_HOME", std::nullopt),
          codex_("CODEX_HOME", std::nullopt),
          instance_("VANDREL_TEST_INSTANCE_ROOT", std::nullopt) {}
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path data_dir() const { return dir_.path() / ".veroriroveruz"; }

private:
    TempDir dir_;
    ScopedEnv home_, config_, data_, codex_, instance_;
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Appends at the end of the file as another program writing to it would
// (created when missing); false when the bytes could not be written.
inline bool append_text(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << content;
    out.flush();
    return out.good();
}

}  // namespace vv::testlib

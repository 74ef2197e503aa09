#pragma once
// The loopback vendor of tests/e2e/fakes/channels-vendor.mjs (service and
// gateway) for the suites of the channel picker, and a home of the test's
// own holding settings.json and the credential store.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "async/runtime.h"
#include "http/client.h"
#include "support/credentials_store.h"
#include "support/credentials_testlib.h"
#include "testlib/fixtures.h"
#include "testlib/profiles_as_read.h"

extern char** environ;

namespace vv::channels::testing {

using OJson = nlohmann::ordered_json;

class FakeVendor {
public:
    FakeVendor() {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string script = std::string(VV_SOURCE_DIR) + "/tests/e2e/fakes/channels-vendor.mjs";
        char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
        if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn node");
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            pollfd p{out[0], POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) throw std::runtime_error("fake vendor did not start");
            char buf[256];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("fake vendor ended");
            line.append(buf, size_t(n));
        }
        ::close(out[0]);
        port_ = nlohmann::json::parse(line.substr(0, line.find('\n')))["port"];
    }
    ~FakeVendor() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    FakeVendor(const FakeVendor&) = delete;
    FakeVendor& operator=(const FakeVendor&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void state(const OJson& s) { admin("POST", "/__state", s); }
    // path, status, body text, delay; `times` < 0 means every request.
    void override(const std::string& path, int status, const std::string& body, int delay_ms = 0, int times = -1) {
        OJson o = {{"path", path}, {"status", status}, {"body", body}, {"delayMs", delay_ms}};
        if (times >= 0) o["times"] = times;
        admin("POST", "/__override", o);
    }
    void delay(const std::string& path, int delay_ms, int times = -1) {
        OJson o = {{"path", path}, {"delayMs", delay_ms}};
        if (times >= 0) o["times"] = times;
        admin("POST", "/__override", o);
    }
    void reset() { admin("POST", "/__reset", OJson::object()); }
    OJson requests() { return admin("GET", "/__requests", nullptr)["requests"]; }
    // The recorded requests of one path.
    std::vector<OJson> requests_to(const std::string& path) {
        std::vector<OJson> out;
        for (auto& r : requests())
            if (r["path"] == path) out.push_back(r);
        return out;
    }

private:
    OJson admin(const std::string& method, const std::string& path, const OJson& body) {
        http::Request r(method, url() + path);
        if (!body.is_null()) {
            r.body = body.dump();
            r.set_header("Content-Type", "application/json");
        }
        auto ex = client_.send(std::move(r));
        auto head = http::wait_head(ex, std::chrono::seconds(10));
        auto text = http::wait_body_for_tests(ex, 64 << 20, std::chrono::seconds(10));
        if (!head || head->status != 200 || !text) throw std::runtime_error("fake vendor: admin call failed");
        return OJson::parse(*text);
    }

    pid_t pid_ = 0;
    int port_ = 0;
    http::Client client_ = *http::Client::build(http::ClientConfig());
};

// A home with the vendor relay active, onboarding completed and the vendor
// console at the fake; the credential store holds a desktop access token.
class VendorHome {
public:
    explicit VendorHome(const FakeVendor& vendor) : service_("TARNWICK_SERVICE_BASE_URL", vendor.url()), vendor_url_(vendor.url()) {
        std::filesystem::create_directories(home_.data_dir());
        settings(base_settings());
        token("vdt-token-1");
    }

    std::filesystem::path data_dir() const { return home_.data_dir(); }
    std::filesystem::path settings_path() const { return home_.data_dir() / "settings.json"; }
    std::filesystem::path codex_home() const { return home_.path() / ".codex"; }
    std::filesystem::path snapshot_path() const { return home_.data_dir() / "model-channel-catalog-cache.json"; }

    OJson base_settings() const {
        OJson vendor = {{"id", "vandrel"},       {"name", "Vandrel API"}, {"upstreamBaseUrl", vendor_url_},
                        {"protocol", "responses"}, {"relayMode", "pureApi"}};
        OJson other = {{"id", "other"}, {"name", "Other"}, {"upstreamBaseUrl", "http://127.0.0.1:9/v1"},
                       {"apiKey", "sk-other"}};
        return {{"vandrelOnboardingCompleted", true},
                {"relayProfiles", OJson::array({vendor, other})},
                {"activeRelayId", "vandrel"},
                {"relayProfilesEnabled", true},
                {"activeSelection", {{"kind", "relay"}, {"profileId", "vandrel"}}}};
    }
    void settings(const OJson& doc) { testlib::write_text(settings_path(), doc.dump(2)); }
    OJson stored_settings() const { return OJson::parse(testlib::read_text(settings_path())); }
    // The event lines of that name in the event log.
    std::vector<std::string> events(const std::string& name) const {
        std::vector<std::string> out;
        std::istringstream in(testlib::read_text(home_.data_dir() / "vandrel-vivaze.log"));
        for (std::string line; std::getline(in, line);)
            if (line.find(" " + name + " ") != std::string::npos) out.push_back(line);
        return out;
    }
    // The loaded record, as a caller passes it to the load.
    settings::BackendSettings loaded() const { return *store_->load(settings_path()); }
    // What the settings are read and written through.
    const std::shared_ptr<const settings::Store>& store() const { return store_; }

    void token(std::optional<std::string> t, std::map<std::string, support::CustomApiKeyEntry> custom = {}) {
        support::CredentialPayload p;
        if (t) p.sessions["vandrel:https://console.vandrel.ai"] = *t;
        p.apiKeys["vandrel"] = "sk-profile";
        p.customApiKeys = std::move(custom);
        if (!support::encrypt_credentials_file(home_.data_dir() / "credentials.enc", p))
            throw std::runtime_error("credential store not written");
    }

private:
    std::shared_ptr<const settings::Store> store_ = testlib::profiles_as_read_store();
    testlib::ScopedHome home_;
    testlib::TestKeyMaterial keys_;
    testlib::ScopedEnv service_;
    std::string vendor_url_;
};

// One runtime per test; the coroutine runs to its end.
template <class T>
T run(async::Runtime& rt, boost::asio::awaitable<T> aw) {
    return rt.block_on_for_tests(std::move(aw));
}

}  // namespace vv::channels::testing

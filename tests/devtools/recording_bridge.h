#pragma once
// A bridge session for tests: records every binding call it gets and answers
// it in the page with {status: "ok", path, payload}.
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "devtools/bridge_session.h"
#include "devtools/cdp.h"

namespace vv::testlib {

struct BridgeRecord {
    std::mutex m;
    std::vector<std::string> paths;
    std::vector<std::string> ends;
    std::string answer_status = "ok";
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m);
        return paths;
    }
};

class RecordingBridge : public devtools::BridgeSession {
public:
    explicit RecordingBridge(std::shared_ptr<BridgeRecord> record) : record_(std::move(record)) {}
    devtools::Task<Status> on_binding_call(devtools::BindingCall call, std::shared_ptr<devtools::PageChannel> page) override {
        auto parsed = json::parse(call.payload);
        std::string id, path;
        Json payload;
        if (parsed && parsed->is_object()) {
            id = (*parsed).value("id", "");
            path = (*parsed).value("path", "");
            payload = (*parsed).value("payload", Json());
        }
        std::string status;
        {
            std::lock_guard lock(record_->m);
            record_->paths.push_back(path);
            status = record_->answer_status;
        }
        Json answer{{"status", status}, {"path", path}, {"payload", payload}};
        co_return co_await page->evaluate(
            fmt::format("{}({}, {})", devtools::kResolveFunction, Json(id).dump(), answer.dump()));
    }
    devtools::Task<void> settle(std::chrono::milliseconds) override { co_return; }
    void on_session_end(std::string reason) override {
        std::lock_guard lock(record_->m);
        record_->ends.push_back(std::move(reason));
    }

private:
    std::shared_ptr<BridgeRecord> record_;
};

inline devtools::BridgeSessionFactory recording_sessions(std::shared_ptr<BridgeRecord> record) {
    return [record](const devtools::PageInfo&) { return std::make_shared<RecordingBridge>(record); };
}

}  // namespace vv::testlib

#pragma once
// Recording hooks and a recording page for the bridge suites.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "async/timer.h"
#include "bridge/hooks.h"
#include "devtools/bridge_session.h"
#include "service/network_quality.h"
#include "testlib/settings_store.h"

namespace vv::bridge::testing {

// Every operation records "name(args)" and answers {"status":"ok","op":name},
// or the error set for it.
class Recorder {
public:
    void note(std::string call) {
        std::lock_guard lock(m_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_);
        return calls_;
    }
    std::map<std::string, std::string> failures;  // op name -> error text

    Result<Json> answer(const std::string& op, std::string call) const {
        const_cast<Recorder*>(this)->note(std::move(call));
        if (auto it = failures.find(op); it != failures.end()) return std::unexpected(Error(it->second));
        return Json{{"status", "ok"}, {"op", op}};
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> calls_;
};

inline std::string text_of(const Json& v) { return v.dump(); }

class FakeBridgeHooks : public BridgeHooks {
public:
    explicit FakeBridgeHooks(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
#define VV_OP0(name) \
    Task<Result<Json>> name() const override { co_return r_->answer(#name, #name "()"); }
#define VV_OPP(name) \
    Task<Result<Json>> name(Json p) const override { co_return r_->answer(#name, fmt::format(#name "({})", text_of(p))); }
    VV_OP0(list_user_scripts)
    Task<Result<Json>> set_user_scripts_enabled(bool e) const override {
        co_return r_->answer("set_user_scripts_enabled", fmt::format("set_user_scripts_enabled({})", e));
    }
    Task<Result<Json>> set_user_script_enabled(std::string k, bool e) const override {
        co_return r_->answer("set_user_script_enabled", fmt::format("set_user_script_enabled({},{})", k, e));
    }
    Task<Result<Json>> delete_user_script(std::string k) const override {
        co_return r_->answer("delete_user_script", fmt::format("delete_user_script({})", k));
    }
    VV_OP0(reload_user_scripts)
    VV_OP0(open_devtools)
    VV_OP0(open_manager)
    VV_OP0(backend_status)
    VV_OPP(request_session_repair)
    VV_OPP(inspect_repair_sessions)
    VV_OP0(session_repair_status)
    VV_OP0(codex_model_catalog)
    VV_OP0(refresh_codex_model_catalog)
    VV_OP0(channel_options)
    VV_OP0(refresh_channel_options)
    VV_OP0(channel_stats_5min)
    VV_OP0(channel_stats_30min)
    Task<Result<Json>> refresh_channel_stats(std::uint8_t w) const override {
        co_return r_->answer("refresh_channel_stats", fmt::format("refresh_channel_stats({})", int(w)));
    }
    Task<Result<Json>> composer_gateway_stats(std::string id) const override {
        co_return r_->answer("composer_gateway_stats", fmt::format("composer_gateway_stats({})", id));
    }
    VV_OP0(zed_status)
    VV_OPP(zed_resolve_host)
    VV_OPP(zed_fallback_request)
    VV_OPP(zed_open)
    VV_OPP(zed_projects)
    VV_OPP(zed_remember_project)
    VV_OPP(zed_forget_project)
    VV_OP0(worktree_status)
    VV_OPP(worktree_defaults)
    VV_OPP(worktree_prepare)
    VV_OPP(worktree_create)
#undef VV_OP0
#undef VV_OPP

private:
    std::shared_ptr<Recorder> r_;
};

inline std::string ref_text(const ThreadRef& t) { return fmt::format("{}|{}", t.session_id, t.title); }

class FakeLauncherHooks : public LauncherHooks {
public:
    explicit FakeLauncherHooks(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
    Task<Result<DeleteResult>> delete_session(ThreadRef t) const override {
        auto a = r_->answer("delete_session", "delete_session(" + ref_text(t) + ")");
        if (!a) co_return std::unexpected(a.error());
        DeleteResult d;
        d.status = DeleteStatus::LocalDeleted;
        d.session_id = t.session_id;
        d.message = "已从本地存储删除";
        d.undo_token = "tok";
        co_return d;
    }
    Task<Result<DeleteResult>> undo_delete(std::string token) const override {
        auto a = r_->answer("undo_delete", "undo_delete(" + token + ")");
        if (!a) co_return std::unexpected(a.error());
        DeleteResult d;
        d.status = DeleteStatus::Undone;
        d.undo_token = token;
        co_return d;
    }
    Task<Result<ExportResult>> export_session_markdown(ThreadRef t) const override {
        auto a = r_->answer("export_session_markdown", "export_session_markdown(" + ref_text(t) + ")");
        if (!a) co_return std::unexpected(a.error());
        ExportResult e;
        e.status = ExportStatus::Exported;
        e.session_id = t.session_id;
        e.filename = "a.md";
        e.markdown = "# a";
        co_return e;
    }
    Task<Result<Json>> session_usage_history(ThreadRef t) const override {
        co_return r_->answer("session_usage_history", "session_usage_history(" + ref_text(t) + ")");
    }
    Task<Result<std::optional<ThreadRef>>> lookup_archived_thread(std::string title) const override {
        auto a = r_->answer("lookup_archived_thread", "lookup_archived_thread(" + title + ")");
        if (!a) co_return std::unexpected(a.error());
        if (title.empty()) co_return std::optional<ThreadRef>{};
        co_return std::optional<ThreadRef>(ThreadRef{"s-" + title, title});
    }
    Task<Result<Json>> move_session_workspace(ThreadRef t, std::string cwd) const override {
        co_return r_->answer("move_session_workspace", "move_session_workspace(" + ref_text(t) + "," + cwd + ")");
    }
    Task<Result<Json>> session_sort_key(ThreadRef t) const override {
        co_return r_->answer("session_sort_key", "session_sort_key(" + ref_text(t) + ")");
    }
    Task<Result<Json>> session_sort_keys(std::vector<ThreadRef> list) const override {
        std::string s;
        for (const auto& t : list) s += (s.empty() ? "" : ";") + ref_text(t);
        co_return r_->answer("session_sort_keys", "session_sort_keys(" + s + ")");
    }

private:
    std::shared_ptr<Recorder> r_;
};

class FakeSettingsHooks : public SettingsHooks {
public:
    explicit FakeSettingsHooks(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
    settings::BackendSettings stored = settings::settings_default();
    std::string version = "26.1.2";
    Task<Result<settings::BackendSettings>> get_settings() const override {
        auto a = r_->answer("get_settings", "get_settings()");
        if (!a) co_return std::unexpected(a.error());
        co_return stored;
    }
    Task<Result<settings::BackendSettings>> set_settings(Json patch) const override {
        auto a = r_->answer("set_settings", "set_settings(" + patch.dump() + ")");
        if (!a) co_return std::unexpected(a.error());
        co_return stored;
    }
    Task<std::string> codex_app_version() const override {
        r_->note("codex_app_version()");
        co_return version;
    }

private:
    std::shared_ptr<Recorder> r_;
};

struct FakeRouter {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<FakeSettingsHooks> settings = std::make_shared<FakeSettingsHooks>(recorder);
    std::shared_ptr<FakeBridgeHooks> bridge = std::make_shared<FakeBridgeHooks>(recorder);
    std::shared_ptr<FakeLauncherHooks> launcher = std::make_shared<FakeLauncherHooks>(recorder);
    std::shared_ptr<service::ComposerStats> composer_stats =
        std::make_shared<service::ComposerStats>(std::make_shared<service::NetworkQuality>(),
                                                 testlib::relay_rules_store());
    BridgeRouter router() const { return BridgeRouter{settings, bridge, launcher, composer_stats}; }
};

// The page end of a session: records every expression evaluated in it.
class RecordingPage : public devtools::PageChannel {
public:
    Task<Status> evaluate(std::string expression) override {
        std::lock_guard lock(m_);
        if (closed_ || fail_sends_) co_return std::unexpected(Error("CDP session closed"));
        expressions_.push_back(std::move(expression));
        co_return Status{};
    }
    bool closed() const override {
        std::lock_guard lock(m_);
        return closed_;
    }
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    void fail_sends() {
        std::lock_guard lock(m_);
        fail_sends_ = true;
    }
    std::vector<std::string> expressions() const {
        std::lock_guard lock(m_);
        return expressions_;
    }

private:
    mutable std::mutex m_;
    bool closed_ = false;
    bool fail_sends_ = false;
    std::vector<std::string> expressions_;
};

}  // namespace vv::bridge::testing

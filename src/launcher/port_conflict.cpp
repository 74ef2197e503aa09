#include "launcher/port_conflict.h"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "launcher/watcher.h"
#include "platform/fs.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "support/atomic_write.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::launcher {


namespace {

std::optional<PortOccupier> occupier_of(std::uint32_t pid) {
    for (auto& e : process_list_snapshot()) {
        if (e.pid != pid) continue;
        if (e.image_name.empty()) return std::nullopt;
        return PortOccupier{e.image_name, e.pid, e.image_path, e.user_id};
    }
    return std::nullopt;
}

std::optional<fs::path> data_dir() {
    auto d = support::app_data_dir();
    if (!d) return std::nullopt;
    return *d;
}

void log_conflict(std::string_view event, std::uint16_t port, std::uint32_t pid, const std::string& process) {
    (void)support::log_event(event, Json{{"port", port}, {"pid", pid}, {"process", process}});
}

bool inside(const fs::path& file, const fs::path& dir) {
    auto f = file.lexically_normal();
    auto d = dir.lexically_normal();
    auto fi = f.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
        if (di->empty()) continue;  // a trailing separator
        if (fi == f.end() || *fi != *di) return false;
    }
    return fi != f.end();
}

void start_manager_beside_executable() {
    auto exe = platform::current_executable();
    if (!exe) return;
    fs::path manager = exe->parent_path() / kManagerProgram;
    if (!platform::is_regular_file(manager)) return;
    platform::SpawnOptions o;
    o.stdout_mode = platform::ChildStream::Null;
    o.stderr_mode = platform::ChildStream::Null;
    o.own_process_group = true;
    (void)platform::ChildProcess::start(manager.string(), {}, o);
}

}  // namespace

std::optional<PortOccupier> port_occupier_find(std::uint16_t port) {
    auto pid = platform::tcp_listener_pid(port);
    if (!pid) return std::nullopt;
    return occupier_of(*pid);
}

std::string path_file_name_text(const fs::path& path) {
    auto name = path.filename();
    if (name.empty()) return platform::display(path);
    return platform::display(name);
}

bool process_name_is_own(std::string_view image_name_or_path) {
    return path_file_name_text(fs::path(image_name_or_path)).starts_with(kOwnProgramPrefix);
}

std::vector<fs::path> own_program_dirs() {
    std::vector<fs::path> dirs;
    if (auto exe = platform::current_executable()) dirs.push_back(exe->parent_path());
    if (auto d = data_dir()) dirs.push_back(*d);
    return dirs;
}

bool occupier_is_own_program(const PortOccupier& occupier, const std::vector<fs::path>& dirs) {
    if (!process_name_is_own(occupier.image_name)) return false;
    if (!occupier.user_id || *occupier.user_id != platform::current_user_id()) return false;
    if (!occupier.image_path) return false;
    for (const auto& d : dirs)
        if (inside(fs::path(*occupier.image_path), d)) return true;
    return false;
}

bool process_terminate_wait(std::uint32_t pid) {
    if (pid == 0 || pid == platform::process_id()) return false;
    if (!platform::process_terminate_by_id(pid)) return false;
    return platform::process_wait_gone(pid, kTerminateWaitLimit);
}

// ---- the exchange files ------------------------------------------------------------------

Status port_conflict_request_write_at(const fs::path& path, const ConflictRequest& r) {
    Json doc = Json::object();
    doc["port"] = r.port;
    doc["pid"] = r.pid;
    doc["command"] = r.command;
    doc["started_at_ms"] = r.started_at_ms;
    doc["request_id"] = r.request_id;
    auto text = json::to_pretty(doc);
    if (!text) return fail(text.error());
    return support::write_file_atomically(path, *text);
}

Result<ConflictRequest> port_conflict_request_new(std::uint16_t port, std::uint32_t pid, std::string command) {
    auto id = crypto::uuid_v4();
    if (!id) return std::unexpected(id.error());
    return ConflictRequest{port, pid, std::move(command), timefmt::now_unix_ms(), std::move(*id)};
}

Status port_conflict_request_write(const ConflictRequest& request) {
    auto d = support::app_data_dir();
    if (!d) return fail(d.error());
    return port_conflict_request_write_at(*d / kConflictRequestFileName, request);
}

Result<ConflictAnswer> port_conflict_answer_parse(std::string_view text) {
    auto doc = json::parse_keeping_duplicates(text);
    if (!doc) return fail(doc.error());
    static constexpr std::array<json::Field, 4> fields{{{"request_started_at_ms", true},
                                                        {"decision", true},
                                                        {"answered_at_ms", true},
                                                        {"request_id", false}}};
    static constexpr std::array<std::string_view, 2> decisions{"kill", "deny"};
    ConflictAnswer a;
    auto st = json::read_record(*doc, "ConflictAnswer", fields, [&](std::size_t i, const Json& v) -> Status {
        switch (i) {
            case 0: return json::read_value(v, a.request_started_at_ms);
            case 1: {
                auto which = json::read_variant_text(v, decisions);
                if (!which) return fail(which.error());
                a.decision = std::string(decisions[*which]);
                return {};
            }
            case 2: return json::read_value(v, a.answered_at_ms);
            default: return json::read_value(v, a.request_id);
        }
    });
    if (!st) return fail(st.error());
    return a;
}

std::optional<ConflictAnswer> port_conflict_answer_read(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::nullopt;
    auto answer = port_conflict_answer_parse(*bytes);
    if (!answer) return std::nullopt;
    return *answer;
}

ConflictDecision port_conflict_answer_wait(std::uint64_t request_started_at_ms, const std::string& request_id,
                                           std::chrono::milliseconds timeout, const StopRequested& stopped) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timeout;
    auto dir = data_dir();
    // Sleeps until the next poll, looking at the stop request meanwhile.
    auto pause_until = [&stopped](Clock::time_point until) {
        while (true) {
            if (stopped && stopped()) return false;
            auto now = Clock::now();
            if (now >= until) return true;
            std::this_thread::sleep_for(std::min<Clock::duration>(kConflictStopCheck, until - now));
        }
    };
    while (true) {
        if (stopped && stopped()) return ConflictDecision::Stopped;
        if (dir) {
            auto answer = port_conflict_answer_read(*dir / kConflictAnswerFileName);
            // A manager that answers with the three keys only is tied to the
            // request by its time; one that echoes the request id must echo ours.
            if (answer && answer->request_started_at_ms == request_started_at_ms &&
                (!answer->request_id || *answer->request_id == request_id))
                return answer->decision == "kill" ? ConflictDecision::Kill : ConflictDecision::Deny;
        }
        auto now = Clock::now();
        if (now >= deadline) return ConflictDecision::Timeout;
        if (!pause_until(std::min<Clock::time_point>(now + kConflictAnswerPoll, deadline))) return ConflictDecision::Stopped;
    }
}

void port_conflict_files_remove(const fs::path& dir) {
    (void)platform::remove_file(dir / kConflictRequestFileName);
    (void)platform::remove_file(dir / kConflictAnswerFileName);
}

void port_conflict_files_clear() {
    if (auto d = data_dir()) port_conflict_files_remove(*d);
}

// ---- resolution ---------------------------------------------------------------------------

Status port_conflict_resolve(std::uint16_t port, PortConflictOptions options) {
    port_conflict_files_clear();
    auto occupier = port_occupier_find(port);
    if (!occupier)
        return fail(fmt::format("端口 {} 被未知进程占用，无法自动解除；可在「活动监视器 / 任务管理器」中查找监听该端口的进程", port));
    const std::string name = path_file_name_text(fs::path(occupier->image_name));
    const std::uint32_t pid = occupier->pid;

    auto own_dirs = options.own_dirs ? *options.own_dirs : own_program_dirs();
    if (occupier_is_own_program(*occupier, own_dirs)) {
        log_conflict("helper.bind_occupier_own_kill", port, pid, name);
        if (process_terminate_wait(pid)) return {};
        return fail(fmt::format("检测到旧版本本地服务仍在运行（pid {}），但结束它失败；请手动退出后重试", pid));
    }

    log_conflict("helper.bind_conflict_thirdparty", port, pid, name);
    auto request = port_conflict_request_new(port, pid, occupier->image_name);
    Status written = request ? port_conflict_request_write(*request) : Status(std::unexpected(request.error()));
    if (!written)
        return fail(fmt::format("端口 {} 被第三方进程「{}」(pid {}) 占用，且写入确认请求失败：{}", port, name, pid,
                                written.error().message()));

    if (options.start_manager)
        options.start_manager();
    else
        start_manager_beside_executable();

    auto decision =
        port_conflict_answer_wait(request->started_at_ms, request->request_id, options.answer_timeout, options.stopped);
    switch (decision) {
        case ConflictDecision::Stopped:
            // The request goes with the program that made it: the manager no
            // longer asks the user about it.
            log_conflict("helper.bind_conflict_abandoned", port, pid, name);
            port_conflict_files_clear();
            return fail(fmt::format("启动器正在退出，已停止等待端口 {} 的处理确认", port));
        case ConflictDecision::Timeout:
            log_conflict("helper.bind_conflict_timeout", port, pid, name);
            port_conflict_files_clear();
            return fail(fmt::format("等待确认超时（{} 秒）：端口 {} 仍被「{}」(pid {}) 占用，本地服务无法启动",
                                    options.answer_timeout.count() / 1000, port, name, pid));
        case ConflictDecision::Deny:
            log_conflict("helper.bind_user_denied", port, pid, name);
            port_conflict_files_clear();
            return fail(fmt::format(
                "端口 {} 被第三方进程「{}」(pid {}) 占用；你选择保留该进程，本地服务无法启动。可在结束该进程后重试，或调整其端口配置",
                port, name, pid));
        case ConflictDecision::Kill: break;
    }

    // The approval names one process: the one holding the port when it was asked.
    auto now = port_occupier_find(port);
    if (!now || now->pid != request->pid || now->image_name != request->command) {
        port_conflict_files_clear();
        return {};
    }
    log_conflict("helper.bind_user_approved_kill", port, pid, name);
    bool ended = process_terminate_wait(pid);
    port_conflict_files_clear();
    if (!ended) return fail(fmt::format("已确认结束「{}」(pid {})，但结束失败；请手动结束后重试", name, pid));
    return {};
}

}  // namespace vv::launcher

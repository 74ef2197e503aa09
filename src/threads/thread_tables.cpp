#include "threads/thread_tables.h"

namespace vv::threads {

const std::vector<ThreadTable>& thread_tables() {
    static const std::vector<ThreadTable> tables = {
        {"threads", nullptr, {"id"}},
        {"thread_dynamic_tools", "thread_id = ?1", {"thread_id", "tool_name"}},
        {"thread_goals", "thread_id = ?1", {"thread_id", "goal"}},
        {"thread_spawn_edges", "parent_thread_id = ?1 OR child_thread_id = ?1", {"parent_thread_id", "child_thread_id"}},
        {"stage1_outputs", "thread_id = ?1", {"thread_id"}},
        // Not deleted but released (its assigned thread set to NULL), and given back.
        {"agent_job_items", "assigned_thread_id = ?1", {}},
        {"sessions", nullptr, {"id"}},
        {"messages", nullptr, {"id"}},
        {"automation_runs", nullptr, {"thread_id"}},
        {"inbox_items", nullptr, {"thread_id"}},
        {"__files", nullptr, {}},
    };
    return tables;
}

const ThreadTable* thread_table(std::string_view name) {
    for (const auto& t : thread_tables())
        if (name == t.name) return &t;
    return nullptr;
}

}  // namespace vv::threads

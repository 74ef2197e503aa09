#pragma once
// The tables that hold a thread's rows in the thread store's layouts, in one
// list read by the delete (what it backs up and removes, in this order) and
// by the undo (what it may put back, and the columns that tell a row that is
// already there), so the two never disagree about a table.
#include <string>
#include <string_view>
#include <vector>

namespace vv::threads {

struct ThreadTable {
    const char* name;
    // The Threads layout's selection of the thread's rows by its id (?1), for a
    // table the delete backs up beside the thread's row; none for the others.
    const char* child_condition;
    // The columns whose values tell that a saved row is already stored (none:
    // never a conflict).
    std::vector<std::string> keys;
};

// Every table an undo may put rows back into ("__files" stands for the
// rollout files), the Threads layout's child tables in the delete's order.
const std::vector<ThreadTable>& thread_tables();
// The entry of a table; none for a table no thread's rows live in.
const ThreadTable* thread_table(std::string_view name);

}  // namespace vv::threads

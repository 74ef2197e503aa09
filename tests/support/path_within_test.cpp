#include <gtest/gtest.h>

#include "support/path_within.h"

namespace vv::support {
namespace {

TEST(PathWithin, ComparesNormalisedComponents) {
    struct Case {
        const char* root;
        const char* path;
        bool within;
        bool below;
    };
    const Case cases[] = {
        {"/a/b", "/a/b/c.jsonl", true, true},
        {"/a/b", "/a/b/c/d", true, true},
        {"/a/b", "/a/b", true, false},
        {"/a/b/", "/a/b", true, false},    // a trailing separator on the root changes nothing
        {"/a/b", "/a/b/", true, false},
        {"/a/b/", "/a/b/c", true, true},
        {"/a//b", "/a/b/c", true, true},   // repeated separators
        {"/a/./b", "/a/b/c", true, true},
        {"/a/b", "/a/bc", false, false},   // a longer name is another folder
        {"/a/bc", "/a/b", false, false},
        {"/a/b", "/a", false, false},
        {"/a/b", "/a/b/../c", false, false},  // ".." leaves the folder
        {"/a/b", "/a/b/c/..", true, false},
        {"/a/b", "a/b/c", false, false},   // relative against absolute
        {"/", "/a", true, true},
        {"", "/a", false, false},          // an empty root holds nothing
        {"", "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_within(c.root, c.path), c.within) << c.root << " " << c.path;
        EXPECT_EQ(path_below(c.root, c.path), c.below) << c.root << " " << c.path;
    }
}

}  // namespace
}  // namespace vv::support

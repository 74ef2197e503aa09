// Opening a URL with the desktop's opener: a stand-in xdg-open on PATH
// records the one argument it gets.
#include "platform/opener.h"

#include <gtest/gtest.h>

#include "testlib/fixtures.h"

namespace vv::platform {
namespace {

namespace fs = std::filesystem;

TEST(Opener, PassesTheTargetAsOneArgument) {
    testlib::TempDir dir;
    const fs::path bin = dir / "bin";
    testlib::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + (dir / "args").string() +
                                              "\"\n[ \"$1\" = fail ] && exit 4\nexit 0\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    testlib::ScopedEnv path("PATH", bin.string());

    const std::string url = "http://127.0.0.1:9229/devtools/inspector.html?ws=127.0.0.1:9229/devtools/page/A B;$(x)";
    ASSERT_TRUE(open_with_desktop(url));
    EXPECT_EQ(testlib::read_text(dir / "args"), "1\n" + url + "\n");

    auto failed = open_with_desktop("fail");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "xdg-open returned 4");
    fs::remove(dir / "args");
    EXPECT_FALSE(open_with_desktop("--help"));
    EXPECT_FALSE(open_with_desktop(""));
    EXPECT_FALSE(fs::exists(dir / "args"));

    testlib::ScopedEnv none("PATH", (dir / "nothing").string());
    EXPECT_FALSE(open_with_desktop(url));
}

}  // namespace
}  // namespace vv::platform

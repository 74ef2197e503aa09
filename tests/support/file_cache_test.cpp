#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/file_cache.h"
#include "testlib/fixtures.h"

namespace fs = std::filesystem;
using vv::Result;
using vv::support::FileCache;
using vv::testlib::TempDir;

namespace {

// Long enough for a file written before it to count as settled.
void settle() { std::this_thread::sleep_for(std::chrono::nanoseconds(vv::support::kFileCacheSettleNs) + std::chrono::milliseconds(30)); }

struct Reader {
    int loads = 0;
    Result<std::string> operator()(const fs::path& p) {
        ++loads;
        auto text = vv::platform::read_file(p);
        if (!text) return text.error().first_os_code() == ENOENT ? Result<std::string>(std::string("<missing>")) : text;
        return text;
    }
};

std::string get(FileCache<std::string>& cache, const fs::path& p, Reader& r) {
    auto v = cache.get(p, [&] { return r(p); });
    return v ? **v : "<error>";
}

}  // namespace

// A change to the file between two lookups is seen by the second, however it was made.
TEST(FileCache, SeesEveryKindOfChange) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string want;
    } cases[] = {
        {"unchanged", [](const fs::path&) {}, "aaaa"},
        {"rewritten in place, same size", [](const fs::path& p) { vv::testlib::write_text(p, "bbbb"); }, "bbbb"},
        {"replaced by rename",
         [](const fs::path& p) {
             vv::testlib::write_text(fs::path(p) += ".tmp", "cccc");
             fs::rename(fs::path(p) += ".tmp", p);
         },
         "cccc"},
        {"removed", [](const fs::path& p) { fs::remove(p); }, "<missing>"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto p = dir / "f.json";
        vv::testlib::write_text(p, "aaaa");
        settle();
        FileCache<std::string> cache;
        Reader r;
        EXPECT_EQ(get(cache, p, r), "aaaa") << c.name;
        EXPECT_EQ(get(cache, p, r), "aaaa") << c.name;
        EXPECT_EQ(r.loads, 1) << c.name << ": a settled, unchanged file is read once";
        c.change(p);
        EXPECT_EQ(get(cache, p, r), c.want) << c.name;
    }
}

// Two writes inside one tick of the file clock can leave equal times and size:
// a file that has just changed is read on every lookup until it settles.
TEST(FileCache, FreshFileIsReadUntilItSettles) {
    TempDir dir;
    auto p = dir / "f.json";
    FileCache<std::string> cache;
    Reader r;
    vv::testlib::write_text(p, "one");
    EXPECT_EQ(get(cache, p, r), "one");
    vv::testlib::write_text(p, "two");
    EXPECT_EQ(get(cache, p, r), "two");
    EXPECT_EQ(r.loads, 2);
    settle();
    EXPECT_EQ(get(cache, p, r), "two");
    EXPECT_EQ(get(cache, p, r), "two");
    EXPECT_EQ(r.loads, 3);
}

TEST(FileCache, MissingFileIsKeptUntilCreatedAndFailuresNotAtAll) {
    TempDir dir;
    auto p = dir / "absent.json";
    FileCache<std::string> cache;
    Reader r;
    EXPECT_EQ(get(cache, p, r), "<missing>");
    EXPECT_EQ(get(cache, p, r), "<missing>");
    EXPECT_EQ(r.loads, 1);
    vv::testlib::write_text(p, "now");
    EXPECT_EQ(get(cache, p, r), "now");

    int failures = 0;
    auto failing = [&]() -> Result<std::string> {
        ++failures;
        return vv::fail("unreadable");
    };
    EXPECT_FALSE(cache.get(dir / "other", failing));
    EXPECT_FALSE(cache.get(dir / "other", failing));
    EXPECT_EQ(failures, 2);
}

TEST(FileCache, HoldsAtMostItsCapacity) {
    TempDir dir;
    FileCache<std::string> cache(2);
    Reader r;
    for (const char* name : {"a", "b", "c"}) (void)get(cache, dir / name, r);
    EXPECT_EQ(cache.size(), 2u);
    (void)get(cache, dir / "c", r);  // the newest stayed
    EXPECT_EQ(r.loads, 3);
    (void)get(cache, dir / "a", r);  // the oldest went
    EXPECT_EQ(r.loads, 4);
}

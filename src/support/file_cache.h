#pragma once
// What was read from a small file, kept while the file stays as it was, so
// that a request does not read, decrypt or parse the same unchanged file again.
// A file counts as unchanged while its identity (device, inode, size,
// modification and change times) is the one seen when it was read; a write in
// place or a replacement by another process is seen at the next lookup.
//
// File times tick coarsely (a few milliseconds), so two writes close together
// may leave the same times behind. A file changed less than kSettleNs before
// it was read is therefore not kept: it is read again until it has settled.
// Failures are never kept. The cache holds at most `capacity` files and drops
// the one used longest ago.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/fs.h"

namespace vv::support {

inline constexpr std::int64_t kFileCacheSettleNs = 100'000'000;

template <class T>
class FileCache {
public:
    explicit FileCache(std::size_t capacity = 8) : capacity_(capacity) {}

    // The value for the file at `path`: the kept one while the file is
    // unchanged, else what `load()` (a Result<T>) gives, kept when the file
    // did not change while it was read.
    template <class Load>
    Result<std::shared_ptr<const T>> get(const std::filesystem::path& path, Load&& load) {
        const platform::FileIdentity before = platform::file_identity(path);
        {
            std::lock_guard lock(mutex_);
            for (Entry& e : entries_) {
                if (e.path != path) continue;
                if (e.identity == before) {
                    e.last_use = ++clock_;
                    return e.value;
                }
                break;
            }
        }
        const std::int64_t read_at = platform::file_clock_now_ns();
        Result<T> loaded = load();
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        auto value = std::make_shared<const T>(std::move(*loaded));
        const platform::FileIdentity after = platform::file_identity(path);
        const bool settled = !after.present || (read_at - after.mtime_ns >= kFileCacheSettleNs &&
                                                read_at - after.ctime_ns >= kFileCacheSettleNs);
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
        if (after == before && settled && capacity_ > 0) {
            if (entries_.size() >= capacity_) {
                auto oldest = entries_.begin();
                for (auto it = entries_.begin(); it != entries_.end(); ++it)
                    if (it->last_use < oldest->last_use) oldest = it;
                entries_.erase(oldest);
            }
            entries_.push_back(Entry{path, after, value, ++clock_});
        }
        return value;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        std::filesystem::path path;
        platform::FileIdentity identity;
        std::shared_ptr<const T> value;
        std::uint64_t last_use = 0;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t clock_ = 0;
    std::size_t capacity_;
};

}  // namespace vv::support

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/transfer.h"

namespace vv::http::detail {
namespace {

std::vector<std::string> drain(ChunkQueue& q) {
    std::vector<std::string> out;
    while (auto c = q.take()) out.push_back(std::move(*c));
    return out;
}

// A stream read flat out: rounds of pushes up to the pause bound, each taken
// whole by a reader that catches up. The chunks keep their boundaries, and the
// buffer the first round grew serves every later round.
TEST(ChunkQueue, KeepsItsBufferAcrossCatchUps) {
    struct Case {
        const char* name;
        std::size_t chunk;
        int per_round;
    };
    const Case cases[] = {
        {"small events", 300, int(kQueuedBodyBytes / 300) + 1},
        {"relay reads of 16 KiB", 16 * 1024, 5},
        {"one read past the bound", kQueuedBodyBytes + 1, 1},
    };
    for (const Case& c : cases) {
        ChunkQueue q;
        std::size_t kept = 0;
        for (int round = 0; round < 4; ++round) {
            std::vector<std::string> sent;
            for (int i = 0; i < c.per_round; ++i) {
                sent.push_back(std::string(c.chunk, char('a' + (round * 7 + i) % 26)));
                q.push(sent.back().data(), sent.back().size());
            }
            EXPECT_EQ(drain(q), sent) << c.name << " round " << round;
            EXPECT_TRUE(q.empty());
            EXPECT_EQ(q.bytes(), 0u);
            if (round == 0) kept = q.capacity();
            EXPECT_GE(q.capacity(), c.chunk) << c.name << ": the buffer went back at round " << round;
            EXPECT_EQ(q.capacity(), kept) << c.name << ": the buffer was regrown at round " << round;
        }
    }
}

// A burst far past the bound (what a paused transfer could never queue in
// the usual way) is not held for the rest of the stream.
TEST(ChunkQueue, GivesBackABufferGrownByABurst) {
    ChunkQueue q;
    const std::string big(kKeptBodyBytes * 2, 'x');
    q.push(big.data(), big.size());
    q.push("tail", 4);
    EXPECT_EQ(drain(q), (std::vector<std::string>{big, "tail"}));
    EXPECT_LE(q.capacity(), kKeptBodyBytes);
}

// A reader that stays behind: the taken front moves out of the way while
// later chunks wait, and every chunk comes out whole and in order.
TEST(ChunkQueue, CompactsUnderASlowReaderWithoutMergingChunks) {
    ChunkQueue q;
    std::vector<std::string> sent, got;
    for (int i = 0; i < 400; ++i) {
        sent.push_back(std::string(700 + i % 300, char('a' + i % 26)));
        q.push(sent.back().data(), sent.back().size());
        if (i % 3 == 2) got.push_back(*q.take());  // one take for three pushes
    }
    for (auto& c : drain(q)) got.push_back(std::move(c));
    EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace vv::http::detail

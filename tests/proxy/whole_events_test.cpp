#include <gtest/gtest.h>

#include <string>

#include "common/event_stream.h"

namespace vv::events {
namespace {

// Relayed bytes cut anywhere come out as whole events only: every take ends
// at a blank line, together they are the input's events, and what a cut
// leaves behind is never given.
TEST(WholeEvents, EveryTakeEndsAtAnEventWhereverTheBytesAreCut) {
    struct Row {
        const char* what;
        std::string stream;
        std::string whole;  // what reaches the client when the stream is cut after it
        std::string rest;   // what a clean end gives of the held bytes
    } rows[] = {
        {"LF", "data: a\n\ndata: b\n\ndata: c", "data: a\n\ndata: b\n\n", ""},
        {"CR LF", "event: x\r\ndata: a\r\n\r\ndata: b\r\n", "event: x\r\ndata: a\r\n\r\n", "data: b\r\n\n"},
        {"CR alone", "data: a\r\rdata: b\r", "data: a\r\r", "data: b\r\r"},
        {"no event ends", "data: {\"ty", "", ""},
    };
    for (const Row& row : rows) {
        for (std::size_t cut = 0; cut <= row.stream.size(); ++cut) {
            WholeEvents events(1 << 20);
            std::string given(events.take(std::string_view(row.stream).substr(0, cut)));
            given += events.take(std::string_view(row.stream).substr(cut));
            EXPECT_EQ(given, row.whole) << row.what << " cut at " << cut;
            EXPECT_EQ(std::string(events.closed_rest()), row.rest) << row.what << " cut at " << cut;
        }
    }
}

TEST(WholeEvents, AnEventPastTheLimitIsGivenAsItIs) {
    WholeEvents events(8);
    EXPECT_EQ(events.take("data: 1234"), "");
    EXPECT_EQ(events.take("5"), "data: 12345");
    EXPECT_EQ(events.take("\n\n"), "\n\n");
}

}  // namespace
}  // namespace vv::events

// The request and answer values: how the recorder completes an answer, how header fields join.
#include <gtest/gtest.h>

#include "core/http_message.hpp"

using namespace marlin::core;

// A status written twice keeps the first, and writing a body without any status finishes as 200.
TEST(AnswerRecorder, CompletionRules) {
    std::string logged;
    Log log(
        Level::Error, [&](std::string_view l) { logged += l; }, [](int) {});
    {
        AnswerRecorder r;
        r.writeStatus(404);
        r.writeStatus(200);
        EXPECT_EQ(std::move(r).finish(log).status, 404);  // the first status wins
    }
    {
        AnswerRecorder r;
        r.write("body");
        Answer a = std::move(r).finish(log);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "body");
    }
    {
        AnswerRecorder r;
        // A recorder with nothing written finishes as 501, and, like the two cases above, puts
        // nothing in the log.
        EXPECT_EQ(std::move(r).finish(log).status, 501);
    }
    EXPECT_TRUE(logged.empty());
    {
        AnswerRecorder r;
        r.writeStatus(304);
        // A bare 304 finishes as 500, and the recorder writes an error line to the log.
        EXPECT_EQ(std::move(r).finish(log).status, 500);
        EXPECT_NE(logged.find("ERR | "), std::string::npos);
    }
}

TEST(Headers, JoinedOncePerName) {
    Headers h;
    h.add("Vary", "a");
    h.add("Content-Type", "x");
    // "vary" matches "Vary" regardless of case, so joined() merges both values under the first
    // spelling, while get() returns only the first value.
    h.add("vary", "b");
    auto j = h.joined();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0], (std::pair<std::string, std::string>{"Vary", "a,b"}));
    EXPECT_EQ(h.get("VARY"), "a");
}

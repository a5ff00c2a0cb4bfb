/*
 * Tests SseParser, which turns a server-sent-events byte stream into SseEvent records.
 * feed_in_pieces splits one stream into fixed-size chunks, feeds each chunk, then calls finish to
 * flush what remains, so results must not depend on where chunks break. The other tests cover an
 * unterminated final event, blocks without data, the dispatched count and the size limit given to
 * the constructor.
 */
#include "providers/sse.hpp"

#include <gtest/gtest.h>

namespace marlin {
namespace {

std::vector<SseEvent> feed_in_pieces(const std::string& stream, std::size_t piece) {
  SseParser p;
  std::vector<SseEvent> all;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto got = p.feed(std::string_view(stream).substr(at, piece));
    all.insert(all.end(), got.begin(), got.end());
  }
  auto rest = p.finish();
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// Mixes a comment line, LF, CRLF and lone-CR line ends, a field with no space after the colon, id
// and retry fields, and multi-byte UTF-8; four events are expected.
const std::string kStream =
    ": keep-alive\n"
    "data: {\"t\":\"你好\"}\n\n"
    "event: note\r\n"
    "data: line one\r\n"
    "data: line two\r\n\r\n"
    "data:no-space\r\r"
    "id: 7\n"
    "retry: 10\n"
    "data: 😀 end\n\n";

TEST(Sse, ParsesEventsWhateverThePieceSize) {
  // Piece sizes that cut lines, CRLF pairs and multi-byte characters.
  for (std::size_t piece :
       {kStream.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{13}}) {
    SCOPED_TRACE(piece);
    const auto events = feed_in_pieces(kStream, piece);
    ASSERT_EQ(events.size(), 4u);
    // An event with no event field is reported with the type "message".
    EXPECT_EQ(events[0].event, "message");
    EXPECT_EQ(events[0].data, "{\"t\":\"你好\"}");
    EXPECT_EQ(events[1].event, "note");
    // Several data lines in one event are joined with \n.
    EXPECT_EQ(events[1].data, "line one\nline two");
    EXPECT_EQ(events[2].data, "no-space");
    EXPECT_EQ(events[3].data, "😀 end");
  }
}

TEST(Sse, UnterminatedLastEventIsFlushedAtTheEnd) {
  SseParser p;
  EXPECT_TRUE(p.feed("data: [DONE]").empty());
  const auto rest = p.finish();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].data, "[DONE]");
}

TEST(Sse, BlankLinesWithoutDataMakeNoEvent) {
  SseParser p;
  EXPECT_TRUE(p.feed("\n\n: comment\n\nevent: x\n\n").empty());
  EXPECT_TRUE(p.finish().empty());
  // dispatched counts only emitted events, so the blocks above leave it at zero.
  EXPECT_EQ(p.dispatched(), 0u);
  SseParser q;
  q.feed("data: a\n\ndata: b\n\n");
  EXPECT_EQ(q.dispatched(), 2u);
}

TEST(Sse, OversizedEventIsRefused) {
  // With a limit of 16, a 70-byte line that never ends must throw instead of growing the buffer.
  SseParser p(16);
  EXPECT_THROW(p.feed("data: " + std::string(64, 'x')), std::length_error);
}

}  // namespace
}  // namespace marlin

/*
 * Checks the event lines at two levels: eventLine and rect are called directly and compared with
 * exact text or values, while the last test sends events from many threads through emit into a
 * pipe and takes the bytes apart again. That test redirects the output shared by the whole
 * process, so it has to put standard output back before it closes the pipe.
 */
#include "capture/protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <thread>

namespace norvane {
namespace {

TEST(ProtocolTest, EventLinesAreCompactSortedAtEveryDepthAndEndInOneLineFeed) {
  Json finished = {{"event", "finished"}, {"video", "/v.mp4"}, {"camera", ""},
                   {"cameraOffset", 0},   {"duration", 2.0},   {"frames", 61}};
  auto line = eventLine(finished);
  ASSERT_TRUE(line);
  // The C++ type decides how a number is written: the double 2.0 keeps its fraction, the integer 0
  // has none.
  EXPECT_EQ(*line,
            "{\"camera\":\"\",\"cameraOffset\":0,\"duration\":2.0,\"event\":\"finished\","
            "\"frames\":61,\"video\":\"/v.mp4\"}\n");

  Json prepared = {{"event", "prepared"},
                   {"cursorMode", "embedded"},
                   {"bounds", rect(Rect{1522, 20, 100, 100})},
                   {"nested", {{"b", {{"z", 1}, {"a", 2}}}, {"a", true}}}};
  EXPECT_EQ(*eventLine(prepared),
            "{\"bounds\":{\"height\":100.0,\"width\":100.0,\"x\":1522.0,\"y\":20.0},"
            "\"cursorMode\":\"embedded\",\"event\":\"prepared\","
            "\"nested\":{\"a\":true,\"b\":{\"a\":2,\"z\":1}}}\n");
}

TEST(ProtocolTest, EventsThatCannotBeSerialisedAreDropped) {
  // The JSON library would write NaN as null without complaint, so eventLine looks for such
  // numbers before it serialises.
  EXPECT_FALSE(eventLine(Json{{"event", "x"}, {"t", std::nan("")}}));
  // The infinity sits inside an array, which only the recursive check reaches.
  EXPECT_FALSE(eventLine(Json{{"event", "x"}, {"list", {1.0, INFINITY}}}));
  EXPECT_FALSE(eventLine(Json{{"event", "x"}, {"name", std::string("bad \xff utf-8")}}));
  EXPECT_TRUE(eventLine(Json{{"event", "x"}, {"name", "Display 1 · 1920 × 1080"}}));
}

TEST(ProtocolTest, RectReportsExtentNeverNegative) {
  // Only the extents lose their sign; x stays 10 and is not moved to the other edge at -20.
  EXPECT_EQ(rect(Rect{10, 20, -30, 40}),
            (Json{{"x", 10.0}, {"y", 20.0}, {"width", 30.0}, {"height", 40.0}}));
}

TEST(ProtocolTest, ManyThreadsEmittingAtOnceNeverBreakALine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  setEventOutputForTesting(fds[1]);
  std::string received;
  // The reader has to run alongside the writers: a pipe holds a limited amount, and switching the
  // output back waits for the queued lines to be written.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  constexpr int kThreads = 8;
  constexpr int kEvents = 40;  // well inside the bound of kept lines waiting
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i) {
        // Some lines are far larger than the pipe's atomic write size.
        std::string payload(static_cast<size_t>((i % 7) * 9000 + 1), static_cast<char>('a' + t));
        emit(Json{{"event", "cursor-click"}, {"thread", t}, {"i", i}, {"jpeg", payload}});
      }
    });
  }
  for (auto& w : writers) w.join();
  // Switching the output back first writes what is still queued into the pipe. Only then may the
  // write end be closed, which gives the reader its end of file; joining the reader earlier would
  // hang.
  setEventOutputForTesting(STDOUT_FILENO);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  int lines = 0;
  // Order is promised within one thread only, so each thread has its own counter and lines of
  // different threads may interleave freely.
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated line";
    Json event = Json::parse(received.substr(start, end - start));
    int t = event["thread"];
    EXPECT_EQ(event["i"].get<int>(), next[t]++) << "lines of one thread out of order";
    EXPECT_EQ(event["jpeg"].get<std::string>(),
              std::string(static_cast<size_t>((event["i"].get<int>() % 7) * 9000 + 1),
                          static_cast<char>('a' + t)));
    ++lines;
    start = end + 1;
  }
  // All 8 × 40 = 320 lines must arrive, as a cursor click is of the kept kind and is not replaced
  // by a newer one.
  EXPECT_EQ(lines, kThreads * kEvents);
}

}  // namespace
}  // namespace norvane

// The event output's queue: a reader that stops reading holds up no caller, the lines that must
// arrive do, in order, and the ones a newer line of their kind replaces give way first.

#include "capture/event_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace norvane {
namespace {

using Kind = EventOutput::Kind;

std::string line(const std::string& name, int i, size_t padding = 0) {
  return name + " " + std::to_string(i) + " " + std::string(padding, 'x') + "\n";
}

// A pipe whose reading end the test drains only when it says so.
struct StalledPipe {
  int fds[2] = {-1, -1};
  StalledPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~StalledPipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Reads until the writing end is closed.
  std::vector<std::string> drain() {
    std::string all;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(all.substr(start, end - start));
    }
    EXPECT_EQ(start, all.size()) << "a line was cut";
    return lines;
  }
};

std::string nameOf(const std::string& l) {
  return l.substr(0, l.find(' '));
}

TEST(EventOutputTest, AReaderThatStopsReadingHoldsUpNoCallerAndLosesNoKeptLine) {
  StalledPipe pipe;
  std::vector<std::string> lines;
  {
    EventOutput output(pipe.fds[1], EventOutput::Limits{.coalesceAboveBytes = 256 * 1024});
    // Far more than the pipe holds; with nobody reading, every post must still return.
    for (int i = 0; i < 400; ++i) {
      output.post(line("click", i), Kind::kKept);
      output.post(line("preview", i, 20000), Kind::kCameraPreview);
      if (i % 4 == 0) output.post(line("shape", i, 3000), Kind::kCursorShape);
    }
    output.post(line("finished", 0), Kind::kKept);
    const auto stats = output.statistics();
    EXPECT_GT(stats.coalesced, 300);
    EXPECT_EQ(stats.lost, 0);
    // The destructor writes out what waits, so the reader must read meanwhile.
    std::thread reader([&] { lines = pipe.drain(); });
    output.flush();
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;
    reader.join();
  }
  std::vector<int> clicks;
  int lastPreview = -1;
  int lastShape = -1;
  for (const auto& l : lines) {
    const std::string name = nameOf(l);
    const int i = std::stoi(l.substr(name.size() + 1));
    if (name == "click") clicks.push_back(i);
    // Lines of a kind keep their order, whatever was replaced between them.
    if (name == "preview") {
      EXPECT_GT(i, lastPreview);
      lastPreview = i;
    }
    if (name == "shape") {
      EXPECT_GT(i, lastShape);
      lastShape = i;
    }
  }
  ASSERT_EQ(clicks.size(), 400u);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(clicks[static_cast<size_t>(i)], i);
  // The newest of each coalescible kind arrives; `finished` comes last.
  EXPECT_EQ(lastPreview, 399);
  EXPECT_EQ(lastShape, 396);
  EXPECT_EQ(lines.back(), "finished 0 ");
}

TEST(EventOutputTest, UnderItsBoundNothingIsReplaced) {
  StalledPipe pipe;
  std::vector<std::string> lines;
  std::thread reader([&] { lines = pipe.drain(); });
  {
    EventOutput output(pipe.fds[1], EventOutput::Limits{});
    for (int i = 0; i < 200; ++i) output.post(line("preview", i, 100), Kind::kCameraPreview);
    output.flush();
    EXPECT_EQ(output.statistics().coalesced, 0);
    EXPECT_EQ(output.statistics().written, 200);
  }
  ::close(pipe.fds[1]);
  pipe.fds[1] = -1;
  reader.join();
  EXPECT_EQ(lines.size(), 200u);
}

TEST(EventOutputTest, KeptLinesBeyondTheirBoundAreCountedAsLost) {
  StalledPipe pipe;
  EventOutput output(pipe.fds[1], EventOutput::Limits{.keptBytes = 100 * 1024});
  // Nothing is read: the pipe takes its 64 KiB, the queue its 100 KiB, the rest is refused.
  for (int i = 0; i < 400; ++i) output.post(line("click", i, 1000), Kind::kKept);
  const int64_t lost = output.statistics().lost;
  EXPECT_GE(lost, 100);
  EXPECT_LE(lost, 300);
  std::thread reader([&] { pipe.drain(); });
  output.flush();
  EXPECT_EQ(output.statistics().written + lost, 400);
  ::close(pipe.fds[1]);
  pipe.fds[1] = -1;
  reader.join();
}

TEST(EventOutputTest, AReaderThatWentAwayLosesTheLinesWithoutHoldingAnyoneUp) {
  std::signal(SIGPIPE, SIG_IGN);  // as the program does
  StalledPipe pipe;
  ::close(pipe.fds[0]);
  pipe.fds[0] = -1;
  EventOutput output(pipe.fds[1], EventOutput::Limits{});
  for (int i = 0; i < 100; ++i) output.post(line("click", i), Kind::kKept);
  output.flush();  // returns: the write fails at once
  EXPECT_EQ(output.statistics().written, 0);
  EXPECT_EQ(output.statistics().lost, 100);
}

}  // namespace
}  // namespace norvane

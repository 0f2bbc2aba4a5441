/*
 * Checks that lines come out the same however the stream is cut into reads, that the length limit
 * is exact, and which lines count as commands.
 */
#include "capture/command_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane {
namespace {

// Feeds `stream` to a splitter in pieces of `piece` bytes and collects the lines.
std::vector<std::string> split(const std::string& stream, size_t piece) {
  std::vector<std::string> lines;
  auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  CommandLineSplitter splitter;
  // The last piece may be shorter than the others: `substr` stops at the end of the stream.
  for (size_t at = 0; at < stream.size(); at += piece) {
    splitter.push(std::string_view(stream).substr(at, piece), collect);
  }
  splitter.finish(collect);
  return lines;
}

TEST(CommandReaderTest, LinesComeWholeWhateverTheReadsCutThem) {
  const std::string stream = "{\"command\":\"start\"}\n\n{\"command\":\"stop\"}\nlast";
  const std::vector<std::string> expected = {"{\"command\":\"start\"}", "",
                                             "{\"command\":\"stop\"}", "last"};
  // Pieces of one byte put every line feed in a push of its own; 1000 bytes take the whole stream
  // at once.
  for (size_t piece : {1, 2, 7, 1000}) EXPECT_EQ(split(stream, piece), expected) << piece;
}

TEST(CommandReaderTest, ALineOverTheLimitIsDroppedAndTheNextOneRead) {
  const size_t limit = CommandLineSplitter::kLongestLine;
  const std::string longest(limit, 'a');
  const std::string tooLong(limit + 1, 'b');
  // With 4096 bytes the limit is passed after many pushes; with ten bytes more than the limit, a
  // too long line can arrive whole in a single push.
  for (size_t piece : {size_t{4096}, limit + 10}) {
    EXPECT_EQ(split(longest + "\n" + tooLong + "\nnext\n", piece),
              (std::vector<std::string>{longest, "next"}))
        << piece;
    // Also when the stream ends inside the long line.
    EXPECT_EQ(split("first\n" + tooLong, piece), (std::vector<std::string>{"first"})) << piece;
  }
}

TEST(CommandReaderTest, OnlyWholeJsonObjectsAreCommands) {
  struct Case {
    std::string line;
    bool command;
  };
  // The lines with a NUL byte give their length, since a string built from a plain literal would
  // end at that byte. The first has 18 bytes of valid command, the NUL and 7 more, 26 in all.
  const Case cases[] = {
      {"{\"command\":\"stop\"}", true},
      {"{\"command\":\"stop\"}\r", true},
      {" {\"command\":\"stop\"} ", true},
      {std::string("{\"command\":\"stop\"}\0garbage", 26), false},
      {std::string("{\"command\":\"st\0op\"}", 19), false},
      {std::string("\0", 1), false},
      {"{\"command\":\"stop\"}garbage", false},
      {"[1,2]", false},
      {"42", false},
      {"", false},
      {"{\"command\":", false},
  };
  for (const Case& c : cases) {
    std::optional<Json> parsed = parseCommandLine(c.line);
    EXPECT_EQ(parsed.has_value(), c.command) << c.line;
    if (parsed) {
      EXPECT_EQ((*parsed)["command"], "stop");
    }
  }
}

}  // namespace
}  // namespace norvane

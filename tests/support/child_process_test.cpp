// What the tests rely on from ChildProcess: exit statuses, captured output, timeouts, and children
// that die with the thread that started them.

#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace norvane::test {
namespace {

using namespace std::chrono_literals;

// The child echoes what it read from its standard input, so "got in" shows that the second
// argument of runProcess reached it, and the two echoes show that the outputs are kept apart.
TEST(ChildProcessTest, RunProcessReturnsTheStatusAndBothOutputs) {
  auto r = runProcess({"/bin/sh", "-c", "read x; echo \"got $x\"; echo oops >&2; exit 3"}, "in\n");
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, "got in\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timedOut);
}

TEST(ChildProcessTest, AKilledChildEndsWith128PlusTheSignal) {
  ChildProcess child({"/bin/sleep", "30"});
  EXPECT_TRUE(child.running());
  child.kill(SIGTERM);
  // A death by signal is folded into the exit status as a shell does it: SIGTERM is 15, so 143 is
  // expected.
  EXPECT_EQ(child.finish(10s).exitStatus, 128 + SIGTERM);
  EXPECT_FALSE(child.running());
}

TEST(ChildProcessTest, FinishKillsAChildThatOutlastsTheTimeout) {
  ChildProcess child({"/bin/sleep", "30"});
  // The child sleeps far longer than 200 ms, so finish has to run into its limit and end the child
  // itself.
  auto r = child.finish(200ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 128 + SIGKILL);
}

TEST(ChildProcessTest, LinesAreReadWithATimeoutAndKept) {
  // `tr` strips the last line feed, so the output ends in an unfinished line.
  ChildProcess child(
      {"/bin/sh", "-c", "echo first; read x; echo \"$x\"; echo partial | tr -d '\\n'"});
  auto first = child.readLine(10s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "first");
  EXPECT_FALSE(child.readLine(50ms).ok());  // waits for input: nothing yet
  child.write("second\n");
  // Part of the line is enough to find it, and the whole line comes back.
  auto second = child.waitForLine("sec", 10s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "second");
  EXPECT_FALSE(child.readLine(10s).ok());  // the output ends without a line feed
  EXPECT_EQ(child.linesRead(), (std::vector<std::string>{"first", "second"}));
  // The unfinished tail is no line to readLine or linesRead, yet finish returns it in `out`.
  auto r = child.finish(10s);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "first\nsecond\npartial");
}

TEST(ChildProcessTest, WritingToAChildThatEndedFailsWithoutSigpipe) {
  ChildProcess child({"/bin/true"});
  // Waiting first makes sure that nobody reads the pipe any more when the write starts.
  ASSERT_EQ(child.wait(10s), 0);
  // With SIGPIPE at its default this would end the test binary.
  EXPECT_FALSE(child.write(std::string(1 << 20, 'x')));
  // The status collected by wait is still there for finish.
  EXPECT_EQ(child.finish(10s).exitStatus, 0);
}

TEST(ChildProcessTest, AProgramThatCannotBeExecutedIsAnError) {
  ChildProcess::Options options;
  options.argv = {"/nonexistent/program"};
  // The same failure is a returned error from spawn and an exception from the constructor.
  auto child = ChildProcess::spawn(options);
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().fullDescription().find("/nonexistent/program"), std::string::npos);
  EXPECT_THROW(ChildProcess({"/nonexistent/program"}), std::runtime_error);
}

TEST(ChildProcessTest, OptionsSetEnvironmentPathLookupLogAndPassedDescriptor) {
  char dir[] = "/tmp/norvane-child-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/child.log";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ChildProcess::Options options;
  // "sh" has no slash, so it must be found through PATH; the passed descriptor is expected as
  // number 3 in the child.
  options.argv = {"sh", "-c", "echo \"$NORVANE_CHILD_TEST\"; echo handed >&3; echo logged >&2"};
  options.env = environmentWith({{"NORVANE_CHILD_TEST", "42"}});
  options.pipeStdout = true;
  options.logPath = log;
  options.passFd = fds[1];
  auto child = ChildProcess::spawn(options);
  // With this copy of the write end left open, the read below would block instead of seeing the
  // end if the child wrote nothing.
  close(fds[1]);
  ASSERT_TRUE(child.ok()) << child.error().fullDescription();
  auto line = child->readLine(10s);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "42");
  EXPECT_EQ(child->wait(10s), 0);
  char buf[16] = {};
  EXPECT_EQ(read(fds[0], buf, sizeof buf - 1), 7);
  EXPECT_STREQ(buf, "handed\n");
  close(fds[0]);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "logged\n");
  std::remove(log.c_str());
  rmdir(dir);
}

TEST(ChildProcessTest, StopSendsTheStopSignalThenKills) {
  ChildProcess::Options options;
  // An ignored signal stays ignored across exec, and `exec` gives sleep the shell's process id, so
  // SIGTERM reaches sleep itself and does nothing.
  options.argv = {"/bin/sh", "-c", "trap '' TERM; exec sleep 30"};  // ignores SIGTERM
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok());
  // A SIGTERM that came before the trap would end the shell with 128 + SIGTERM.
  std::this_thread::sleep_for(200ms);  // let the shell install its trap
  EXPECT_EQ(child->stop(), 128 + SIGKILL);
  EXPECT_FALSE(child->running());
}

TEST(ChildProcessTest, AChildDiesWithTheThreadThatStartedIt) {
  ChildProcess child;
  // `child` outlives the thread, so its destructor cannot be what ends the process; the wait is
  // also shorter than the sleep.
  std::thread([&] { child = ChildProcess({"/bin/sleep", "30"}); }).join();
  EXPECT_EQ(child.wait(10s), 128 + SIGKILL);
}

}  // namespace
}  // namespace norvane::test

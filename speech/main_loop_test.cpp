/*
 * Checks the order of MainLoop's jobs, the thread they run on and quitting from another thread;
 * each loop needs a quit() call, or run() would not return.
 */
#include "speech/main_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace norvane::speech {
namespace {

TEST(MainLoop, RunsJobsByDueTimeThenByPostingOrder) {
  MainLoop loop;
  std::vector<int> order;
  // Posted first but due last, so 4 at the end shows that due time outranks posting order.
  loop.postAfter(std::chrono::milliseconds(30), [&] {
    order.push_back(4);
    loop.quit();
  });
  loop.postAfter(std::chrono::milliseconds(10), [&] { order.push_back(3); });
  loop.post([&] { order.push_back(1); });
  loop.post([&] {
    order.push_back(2);
    // Posted from a job: still runs before the later timers.
    loop.post([&] { order.push_back(2); });
  });
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 2, 3, 4}));
}

TEST(MainLoop, JobsFromOtherThreadsRunOnTheLoopThread) {
  MainLoop loop;
  std::thread::id ranOn;
  std::thread poster([&] {
    loop.post([&] {
      ranOn = std::this_thread::get_id();
      loop.quit();
    });
  });
  loop.run();
  poster.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainLoop, QuitFromAnotherThreadDropsLaterJobs) {
  MainLoop loop;
  bool ranLate = false;
  loop.postAfter(std::chrono::hours(1), [&] { ranLate = true; });
  // quit() may come before run() starts or during its wait: the flag covers the first case, the
  // notification the second.
  std::thread quitter([&] { loop.quit(); });
  loop.run();
  quitter.join();
  EXPECT_FALSE(ranLate);
}

}  // namespace
}  // namespace norvane::speech

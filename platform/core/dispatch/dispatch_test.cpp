/*
 * Runs the queue, the timers, jobs and the image pool on real threads and the real clock. Work on
 * a queue writes to locals captured by reference, so several tests finish with an empty sync(),
 * which waits out the items queued before it. Checks that something does not happen sleep past the
 * moment when a stray run would show, then compare a counter. Tests that wait on a promise or spin
 * on a counter hang rather than fail if the awaited run never comes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/core/dispatch/job.h"
#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/dispatch/timer.h"
#include "platform/core/image_buffer.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsItemsInOrderOneAtATime) {
  SerialQueue queue("test.serial");
  // Has no lock: it relies on the one-at-a-time rule under test, while `inside` would reach 2 if
  // two items overlapped.
  std::vector<int> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      if (++inside > 1) overlapped = true;
      seen.push_back(i);
      --inside;
    });
  }
  queue.sync([] {});
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueueTest, SyncFromTheQueueItselfDoesNotDeadlock) {
  SerialQueue queue("test.reentrant");
  bool ran = false;
  queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    // The outer block already occupies the queue, so this must run in place; queued behind its own
    // caller, it would wait forever.
    queue.sync([&] { ran = true; });
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(RepeatingTimerTest, FirstTickAtOnceThenEveryPeriodUntilCancelled) {
  SerialQueue queue("test.timer");
  std::atomic<int> ticks{0};
  auto started = std::chrono::steady_clock::now();
  std::atomic<int64_t> firstTickUs{-1};
  RepeatingTimer timer(queue, 20ms, [&] {
    // The post-increment lets only the first tick record its time; later ones just count.
    if (ticks++ == 0) {
      firstTickUs = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    }
  });
  while (ticks.load() < 3) std::this_thread::sleep_for(1ms);
  // Cancelling on the queue cannot overlap a tick, so the count read next is final. The 80 ms
  // sleep covers four periods in which a further tick would show.
  queue.sync([&] { timer.cancel(); });
  int atCancel = ticks.load();
  std::this_thread::sleep_for(80ms);
  queue.sync([] {});
  EXPECT_EQ(ticks.load(), atCancel);
  // The first tick does not wait a period (allow generous scheduling slack).
  EXPECT_LT(firstTickUs.load(), 15'000);
}

TEST(OnDemandTimerTest, TicksOnlyWhenAskedOncePerRequestBurstOnItsGrid) {
  SerialQueue queue("test.ondemand");
  std::atomic<int> ticks{0};
  std::atomic<bool> onQueue{false};
  const auto created = std::chrono::steady_clock::now();
  std::atomic<int64_t> tickUs{-1};
  OnDemandTimer timer(queue, 50ms, [&] {
    onQueue = queue.isCurrent();
    tickUs = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - created)
                 .count();
    ++ticks;
  });
  // Passes the grid points at 50 and 100 ms without a request, which leaves 150 ms as the next
  // one.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(ticks.load(), 0);  // nothing asked, nothing runs

  // A burst of requests makes one tick, at the next grid point (150 ms after creation here):
  // not before it, and well before the one after.
  for (int i = 0; i < 10; ++i) timer.request();
  while (ticks.load() < 1) std::this_thread::sleep_for(1ms);
  // From a tick at 150 ms this reaches 230 ms, past the grid point at 200, so a second tick from
  // the same burst would be counted.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(ticks.load(), 1);
  EXPECT_TRUE(onQueue.load());
  // `created` is read before the timer exists, so a tick on the third grid point cannot measure
  // less than this.
  EXPECT_GE(tickUs.load(), 150'000);
  EXPECT_LT(tickUs.load(), 240'000);  // generous: a busy machine delays timers

  timer.request();
  while (ticks.load() < 2) std::this_thread::sleep_for(1ms);
  queue.sync([&] { timer.cancel(); });
  timer.request();
  std::this_thread::sleep_for(120ms);
  queue.sync([] {});
  EXPECT_EQ(ticks.load(), 2);
}

TEST(QueueTimerTest, RunsOnItsQueueByDeadlineAfterWorkAlreadyQueued) {
  SerialQueue queue("test.deadline");
  std::vector<int> order;  // touched on the queue only
  std::promise<void> done;
  QueueTimer later(queue, [&] {
    order.push_back(4);
    done.set_value();
  });
  QueueTimer sooner(queue, [&] {
    EXPECT_TRUE(queue.isCurrent());
    order.push_back(3);
  });
  // Armed in the reverse of their deadline order, so running them in arming order would give 4
  // before 3 and fail.
  later.armAfter(30ms);
  sooner.armAfter(10ms);
  queue.async([&] { order.push_back(1); });
  queue.async([&] {
    order.push_back(2);
    // Queued from the queue itself: still before the deadlines.
    queue.async([&] { order.push_back(2); });
  });
  done.get_future().wait();
  // `done` is set from inside the last item; this waits until that item has returned before the
  // locals it uses go away.
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 2, 3, 4}));
}

TEST(QueueTimerTest, ArmingAgainMovesTheOneDeadlineAndCancelIsForGood) {
  SerialQueue queue("test.rearm");
  std::atomic<int> runs{0};
  std::promise<void> ran;
  QueueTimer timer(queue, [&] {
    // Setting a promise twice throws, so only the first run sets it, while `runs` still counts any
    // extra one.
    if (++runs == 1) ran.set_value();
  });
  // If the second arming did not replace this hour, the wait on `ran` would block for that long.
  timer.armAfter(std::chrono::hours(1));
  // From another thread, as a platform callback would.
  std::thread([&] { timer.armAfter(5ms); }).join();
  ran.get_future().wait();
  queue.sync([&] { timer.cancel(); });
  timer.armAfter(1ms);  // ignored: cancelled
  std::this_thread::sleep_for(20ms);
  queue.sync([] {});
  EXPECT_EQ(runs.load(), 1);
}

TEST(QueueTimerTest, QueueMayGoWhileACancelledDeadlineIsPending) {
  std::atomic<bool> ran{false};
  {
    auto queue = std::make_unique<SerialQueue>("test.gone");
    QueueTimer timer(*queue, [&] { ran = true; });
    timer.armAfter(10ms);
    timer.cancel();
    // The timer is still in scope here, so its destructor runs after the queue has gone.
    queue.reset();
  }
  std::this_thread::sleep_for(30ms);  // the deadline falls due with neither timer nor queue left
  EXPECT_FALSE(ran.load());
}

Task<int> addLater(int a, int b) {
  co_await sleepFor(5ms);
  co_return a + b;
}

TEST(JobTest, JobsAwaitSleepsHopsAndCompletions) {
  SerialQueue queue("test.hop");
  Completion<std::string> answer;
  std::thread platform([answer] {
    std::this_thread::sleep_for(10ms);
    answer.complete("yes");
    answer.complete("ignored");
  });
  auto job = [](SerialQueue& q, Completion<std::string> c) -> Task<std::string> {
    int sum = co_await addLater(2, 3);
    // Lives in the coroutine frame, so the reference held by the hopped work stays valid while the
    // job is suspended.
    bool onQueue = false;
    co_await hop(q, [&] { onQueue = q.isCurrent(); });
    std::string text = co_await c;
    co_return text + std::to_string(sum) + (onQueue ? "q" : "-");
  };
  // The text is built from "yes", the sum 2 + 3 and "q" for having run on the queue; the second
  // complete() must not replace the first answer.
  EXPECT_EQ(runBlocking(job(queue, answer)), "yes5q");
  platform.join();
}

TEST(JobTest, ManyWaitingJobsHoldNoThread) {
  // Far more jobs than pool threads wait on one event at the same time; if a wait held a thread
  // they could never all be waiting and the set below would never be reached.
  OneShotEvent event;
  std::atomic<int> waiting{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 64; ++i) {
    spawn([](OneShotEvent e, std::atomic<int>& w, std::atomic<int>& d) -> Task<void> {
      // Counts the job just before it waits, so set() may come before its handle is stored;
      // await_suspend then finds the flag set and the job goes on.
      ++w;
      co_await e;
      // The last use of the test's locals, so the test may return at 64 even if some job frames
      // are still ending.
      ++d;
    }(event, waiting, done));
  }
  while (waiting.load() < 64) std::this_thread::sleep_for(1ms);
  event.set();
  while (done.load() < 64) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(event.isSet());
}

TEST(ImageBufferPoolTest, BoundsLiveImagesAndRecyclesThem) {
  ImageBufferPool pool(64, 8, 2);
  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool.acquire(), nullptr);
  EXPECT_EQ(a->strideBytes % 64, 0);
  // Only the address is kept, for comparison once the image has gone back to the pool.
  uint8_t* reused = a->data;
  a.reset();
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data, reused);
  // Three successful acquires used two allocations, because the third took over the memory that
  // `a` released.
  EXPECT_EQ(pool.allocated(), 2u);
}

}  // namespace
}  // namespace norvane

/*
 * Exercises the poisoning locks, the thread helpers, the channels, KV_TRY and the random source,
 * mostly with real threads. Lock tests stop a thread while it holds a guard and then look at what
 * later callers get. Channel tests end a stream by moving the last sender or receiver into a short
 * block, so that its destruction disconnects the other side. Atomic flags and joins order the
 * threads; short sleeps give a blocked thread time to show that it stays blocked.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/random.h"
#include "base/result.h"
#include "base/thread.h"

namespace base {
namespace {

TEST(MutexTest, StopWhileHeldPoisonsAndLaterLocksRefuse) {
  Mutex<int> mu("wal sync lock", 1);
  std::thread t = spawn("writer", [&] {
    // The throw from stop_thread unwinds through this guard. Its destructor then counts more
    // uncaught exceptions than at entry and sets the poison flag before the mutex is released.
    auto guard = mu.lock();
    *guard = 2;
    stop_thread("invariant broken");
  });
  t.join();
  EXPECT_TRUE(mu.is_poisoned());
  try {
    (void)mu.lock();
    FAIL() << "lock of a poisoned mutex returned";
  } catch (const ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "wal sync lock poisoned");
  }
  // Where lock() throws, try_lock() returns the same text as an error value. It still waits for
  // the mutex; "try" concerns only the poison.
  auto tried = mu.try_lock();
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error().to_string(), "wal sync lock poisoned");
}

TEST(MutexTest, NormalReleaseDoesNotPoison) {
  Mutex<std::vector<int>> mu("v");
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // The temporary guard lives until the end of the statement, so push_back runs under the lock
      // and each pass locks anew.
      for (int j = 0; j < 1000; ++j) mu.lock()->push_back(j);
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(mu.is_poisoned());
  EXPECT_EQ(mu.lock()->size(), 8000u);
}

TEST(MutexTest, TimedLockWaitsUntilItsDeadlineAndNoLonger) {
  using Clock = std::chrono::steady_clock;
  Mutex<int> mu("tsdb lock", 0);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder = spawn("holder", [&] {
    auto guard = mu.lock();
    // Set only once the mutex is held, so the timed attempt below cannot get in before the holder.
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *guard = 1;
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto started = Clock::now();
  EXPECT_FALSE(mu.lock_until(started + std::chrono::milliseconds(150)).has_value());
  const auto waited = Clock::now() - started;
  // lock_until gives up only after its clock has reached the deadline, so the wait cannot be
  // shorter than 150 ms. The upper bound is loose to allow for slow scheduling.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));

  // Released well before the deadline: the waiter gets the lock and sees the holder's write.
  std::thread releaser = spawn("releaser", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  auto got = mu.lock_until(Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 1);
  // The guard must go before the last lock_until: a thread may not try a std::mutex that it
  // already holds.
  got.reset();
  releaser.join();
  holder.join();
  // Free: taken at once, even with a deadline already past.
  EXPECT_TRUE(mu.lock_until(Clock::now() - std::chrono::seconds(1)).has_value());
}

// The writer has ended, so the mutex is free and the deadline plays no part: lock_until takes it,
// sees the poison flag and throws as lock() does.
TEST(MutexTest, TimedLockOfAPoisonedMutexStopsTheThread) {
  Mutex<int> mu("tsdb lock", 0);
  std::thread t = spawn("writer", [&] {
    auto guard = mu.lock();
    stop_thread("invariant broken");
  });
  t.join();
  try {
    (void)mu.lock_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    FAIL() << "timed lock of a poisoned mutex returned";
  } catch (const ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "tsdb lock poisoned");
  }
}

TEST(RwLockTest, StopUnderWriteGuardPoisonsReadersToo) {
  RwLock<int> lock("server lock");
  ScopedThreads threads;
  threads.spawn([&] {
    auto w = lock.write();
    *w = 5;
    throw ThreadStop("boom");
  });
  // join() hands the stop's message back as an error, so the test can go on to inspect the lock.
  auto joined = threads.join();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().message, "boom");
  auto r = lock.try_read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "server lock poisoned");
}

// Readers first lets a new reader past a waiting writer; writers first holds it back until the
// writer has had its turn. read_now never waits.
TEST(RwLockTest, PreferenceDecidesWhetherANewReaderPassesAWaitingWriter) {
  for (bool writers_first : {false, true}) {
    SCOPED_TRACE(writers_first ? "writers first" : "readers first");
    RwLock<int> plain("plain", 0);
    RwLock<int> preferring(kWritersFirst, "preferring", 0);
    RwLock<int>& lock = writers_first ? preferring : plain;
    // Holding the read side here keeps the writer waiting, so the probes below depend on the
    // preference alone.
    auto reader = lock.read();
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
      auto w = lock.write();
      *w = 1;
      wrote = true;
    });
    // Give the writer time to queue, then ask without waiting.
    bool reader_passed = true;
    // Readers first lets all 100 probes through, at least 200 ms in total; writers first ends the
    // loop at the first refusal.
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // This thread already holds the read side. read_now only tries, so it cannot deadlock behind
      // the queued writer as read() could under writers first.
      auto now = lock.read_now();
      ASSERT_TRUE(now);
      reader_passed = now->has_value();
      if (!reader_passed) break;
    }
    EXPECT_EQ(reader_passed, !writers_first);
    EXPECT_FALSE(wrote.load());
    { auto released = std::move(reader); }
    // The read hold has to be released before this join, since the writer cannot finish while it
    // lasts.
    writer.join();
    EXPECT_EQ(*lock.read(), 1);
    // Held for writing: no reader now, and a poisoned lock says so.
    {
      auto w = lock.write();
      // Probed from another thread because this one owns the write side.
      std::thread probe([&] { EXPECT_FALSE(lock.read_now()->has_value()); });
      probe.join();
    }
    try {
      auto w = lock.write();
      throw ThreadStop("stop");
    } catch (const ThreadStop&) {
    }
    // Poison shows as an error in the outer expected, whereas a busy lock gives a value holding an
    // empty optional.
    EXPECT_FALSE(lock.read_now().has_value());
  }
}

TEST(ScopedThreadsTest, JoinWithoutStopSucceedsAndSeesAllWork) {
  std::atomic<int> sum{0};
  ScopedThreads threads;
  // i is captured by value, since the loop changes it while earlier threads may still be running.
  for (int i = 1; i <= 10; ++i) threads.spawn([&, i] { sum += i; });
  EXPECT_TRUE(threads.join().has_value());
  EXPECT_EQ(sum.load(), 55);
}

// The tasks overlap (each waits for all to have started), the helpers carry the caller's name,
// and the first failure in task order is the one thrown, after every task has ended.
TEST(RunTogetherTest, TasksOverlapUnderTheCallersNameAndTheFirstFailureInOrderIsThrown) {
  // Keeps the test thread's own name, to be restored at the end; 16 bytes hold the longest Linux
  // thread name and its terminator.
  std::array<char, 16> own{};
  pthread_getname_np(pthread_self(), own.data(), own.size());
  pthread_setname_np(pthread_self(), "closing-thread");
  constexpr int kTasks = 4;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> ended{0};
  std::vector<std::string> names(kTasks);
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back([&, i] {
      std::array<char, 16> name{};
      pthread_getname_np(pthread_self(), name.data(), name.size());
      // Each task writes only its own slot of a vector sized beforehand, so this needs no lock.
      names[i] = name.data();
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      // Run one at a time, this would wait forever: the test's timeout would catch it.
      cv.wait(lock, [&] { return started == kTasks; });
      lock.unlock();
      // Counted before the throws, so the total reaches 4 although two tasks fail.
      ++ended;
      // Tasks 2 and 3 throw different types, so the catch below tells which failure was passed on,
      // whichever happened first.
      if (i == 2) throw ThreadStop("third");
      if (i == 3) throw std::runtime_error("fourth");
    });
  }
  try {
    run_together(tasks);
    FAIL() << "no failure was thrown";
  } catch (const ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "third");
  }
  EXPECT_EQ(ended.load(), kTasks);
  for (const std::string& name : names) EXPECT_EQ(name, "closing-thread");
  run_together({});  // nothing to run
  pthread_setname_np(pthread_self(), own.data());
}

TEST(ChannelTest, BoundedChannelBlocksAtCapacityAndDeliversInOrder) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(tx.try_send(2).has_value());
  // A refused try_send returns the value as its error, so the caller does not lose it.
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), 3);
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::kEmpty);
}

TEST(ChannelTest, DroppingAllSendersDisconnectsAfterDrain) {
  auto [tx, rx] = channel<std::string>(4);
  {
    Sender<std::string> moved = std::move(tx);
    ASSERT_TRUE(moved.send("last").has_value());
    EXPECT_FALSE(rx.is_disconnected());
  }
  EXPECT_TRUE(rx.is_disconnected());
  // What was queued before the disconnect is still delivered; kDisconnected comes once the queue
  // is empty.
  EXPECT_EQ(*rx.recv(), "last");
  EXPECT_EQ(rx.recv().error(), RecvError::kDisconnected);
}

TEST(ChannelTest, DroppingAllReceiversFailsSend) {
  auto [tx, rx] = channel<int>(1);
  { Receiver<int> gone = std::move(rx); }
  auto sent = tx.send(7);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), 7);
}

TEST(ChannelTest, RendezvousSendWaitsForTheReceiver) {
  auto [tx, rx] = channel<int>(0);
  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx] {
    ASSERT_TRUE(tx.send(42).has_value());
    sent = true;
  });
  // With capacity 0 nothing can be queued, so the producer must still be inside send after this
  // pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(*rx.recv(), 42);
  producer.join();
  EXPECT_TRUE(sent.load());
  // The outer tx is still alive, so the empty channel times out instead of reporting a disconnect.
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(10)).error(), RecvError::kTimeout);
}

TEST(ChannelTest, ManyProducersManyConsumersLoseNothing) {
  auto [tx, rx] = channel<int>(3);
  std::atomic<long> total{0};
  {
    ScopedThreads threads;
    for (int c = 0; c < 3; ++c)
      threads.spawn([&, rx = rx] {
        while (auto v = rx.recv()) total += *v;
      });
    {
      ScopedThreads producers;
      for (int p = 0; p < 4; ++p)
        producers.spawn([tx = tx] {
          for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(tx.send(i).has_value());
        });
    }
    { Sender<int> last = std::move(tx); }
    // The consumers loop until no sender is left. The outer tx has to be dropped before this join,
    // or they would wait forever.
    ASSERT_TRUE(threads.join().has_value());
  }
  // Each of the four producers sends 1 to 1000, which sums to 500500.
  EXPECT_EQ(total.load(), 4L * 500500);
}

TEST(ChannelTest, SendersBlockedOnAFullQueueResumeAtTheResumeLength) {
  // Capacity 4 with resume length 1: a sender blocked on the full queue stays blocked until no
  // more than one item is left. Two receives leave 3 and 4 queued, which is too many; the third
  // leaves only 4 and lets the 5 in.
  auto [tx, rx] = channel<int>(4, 1);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(tx.send(i).has_value());
  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx] {
    ASSERT_TRUE(tx.send(5).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the producer blocks meanwhile
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load()) << "woken with two items still queued";
  EXPECT_EQ(*rx.recv(), 3);
  producer.join();
  EXPECT_TRUE(sent.load());
  std::vector<int> rest;
  ASSERT_TRUE(rx.recv_many(rest, 10).has_value());
  EXPECT_EQ(rest, (std::vector<int>{4, 5}));
}

TEST(ChannelTest, RecvManyTakesAtMostMaxInOrderThenSeesDisconnected) {
  auto [tx, rx] = channel<int>(8);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(tx.send(i).has_value());
  // The leading 0 shows that recv_many appends and leaves earlier elements alone.
  std::vector<int> got{0};
  ASSERT_TRUE(rx.recv_many(got, 3).has_value());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  { Sender<int> last = std::move(tx); }
  ASSERT_TRUE(rx.recv_many(got, 0).has_value());  // at least one even for 0
  // 4 and 5 were both queued, so a last element of 4 proves that a maximum of 0 took exactly one.
  EXPECT_EQ(got.back(), 4);
  ASSERT_TRUE(rx.recv_many(got, 3).has_value());
  EXPECT_EQ(got.back(), 5);
  EXPECT_EQ(rx.recv_many(got, 3).error(), RecvError::kDisconnected);
  // The failed call added nothing: the initial 0 and five received values make six.
  EXPECT_EQ(got.size(), 6u);
}

TEST(ChannelTest, RecvManyWakesOnASendFromAnotherThread) {
  auto [tx, rx] = channel<int>(2, 0);
  std::thread consumer([rx = rx] {
    std::vector<int> got;
    // got keeps growing across calls, and the loop ends when the main thread drops the last
    // sender.
    while (rx.recv_many(got, 2).has_value()) {
    }
    EXPECT_EQ(got.size(), 100u);
    for (int i = 0; i < static_cast<int>(got.size()); ++i) EXPECT_EQ(got[i], i);
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i).has_value());
  { Sender<int> last = std::move(tx); }
  consumer.join();
}

TEST(ChannelTest, SendManyPastTheCapacityFeedsWaitingReceiversInOrder) {
  // The pipeline's shape: a small queue whose blocked sender resumes only once it is half empty.
  // The receivers are asleep when the burst starts, so the sender must wake them before it
  // sleeps on the full queue.
  auto [tx, rx] = channel<int>(4, 2);
  // Sized before the threads start, because each consumer keeps a reference to its element and a
  // reallocation would leave it dangling.
  std::vector<std::vector<int>> got(2);
  std::vector<std::thread> consumers;
  for (auto& mine : got) {
    consumers.emplace_back([rx = rx, &mine] {
      while (rx.recv_many(mine, 3).has_value()) {
      }
    });
  }
  std::vector<int> values(1000);
  for (int i = 0; i < 1000; ++i) values[i] = i;
  EXPECT_EQ(tx.send_many(values), 1000u);
  { Sender<int> last = std::move(tx); }
  for (auto& c : consumers) c.join();
  std::vector<int> all;
  for (const auto& mine : got) {
    // The two receivers split the stream unpredictably, so each is checked only for rising order;
    // the merged and sorted values are then compared with the input to find losses or duplicates.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, values);
}

TEST(ChannelTest, SendManyWithNoReceiverSendsNothingAndKeepsTheValues) {
  for (std::size_t capacity : {0u, 2u}) {
    auto [tx, rx] = channel<std::string>(capacity);
    { Receiver<std::string> last = std::move(rx); }
    std::vector<std::string> values{"a", "b", "c"};
    EXPECT_EQ(tx.send_many(values), 0u) << capacity;
    // Unchanged strings show that a send which delivers nothing has not moved from its input.
    EXPECT_EQ(values, (std::vector<std::string>{"a", "b", "c"})) << capacity;
  }
}

std::expected<int, std::string> half(int x) {
  if (x % 2) return std::unexpected("odd " + std::to_string(x));
  return x / 2;
}

// Halves twice and returns the first failure: 8 gives 4 and then 2, 6 gives 3 and then fails with
// "odd 3", and 5 fails in the first step.
std::expected<int, std::string> quarter(int x) {
  int h = KV_TRY(half(x));
  return KV_TRY(half(h));
}

TEST(ResultTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), "odd 3");
  EXPECT_EQ(quarter(5).error(), "odd 5");
}

TEST(RandomTest, FillsEveryByte) {
  std::vector<std::uint8_t> a(64, 0), b(64, 0);
  ASSERT_TRUE(fill_os_random(a).has_value());
  ASSERT_TRUE(fill_os_random(b).has_value());
  // Two random 64-byte fills have a negligible chance of being equal, while a call that wrote
  // nothing would leave both all zero.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace base

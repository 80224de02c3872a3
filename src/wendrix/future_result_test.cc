/*
 * Checks the three ways a waiting handle can end: the producer is dropped, the producer sends a
 * value or an error, or the handle was failed from the start. It also covers a send after the
 * handle is gone.
 */
#include "wendrix/future_result.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace wendrix {
namespace {

TEST(FutureResultTest, DroppedProducerGivesSystemErrorWithTheCreatorsText) {
  auto [future, sender] = FutureResult<int>::create("One of the callback panicked.");
  // The sender moves into the thread's closure and is destroyed with it. The sleep makes it likely
  // that wait() is already blocking by then, though the result is the same in either order.
  std::thread producer([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)s;  // dropped without sending
  });
  auto result = std::move(future).wait();
  producer.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), WendrixError::Kind::kSystemError);
  EXPECT_EQ(result.error().to_string(), "System error.'One of the callback panicked.'");
}

TEST(FutureResultTest, DeliversTheProducersValueOrError) {
  auto [ok, ok_sender] = FutureResult<std::string>::create("unused");
  std::thread producer([s = std::move(ok_sender)]() mutable {
    EXPECT_TRUE(std::move(s).send(std::string("done")));
  });
  auto value = std::move(ok).wait();
  producer.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "done");

  auto [bad, bad_sender] = FutureResult<void>::create("unused");
  // Sending before wait() on the same thread works because the channel has room for one result.
  EXPECT_TRUE(std::move(bad_sender).send(std::unexpected(WendrixError::internal_error("merge"))));
  auto error = std::move(bad).wait();
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().to_string(), "Internal error: 'merge'");
}

TEST(FutureResultTest, FailedHandleReturnsItsErrorAndSendingToNobodyIsReported) {
  auto failed = FutureResult<int>::failed(WendrixError::poisoned());
  auto result = std::move(failed).wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), WendrixError::Kind::kPoisoned);

  // Moving the handle into the inner block destroys its receiver at the closing brace, before the
  // send below.
  auto [future, sender] = FutureResult<int>::create("x");
  { auto gone = std::move(future); }
  EXPECT_FALSE(std::move(sender).send(1));
}

}  // namespace
}  // namespace wendrix

#pragma once
// A blocking handle on a result another thread produces.
//
// FutureResult<T>::create(failure_text) gives the handle and its producer. The producer sends
// one result (a value or an error) or is dropped without sending; wait() then returns that
// result, or SystemError with failure_text. A handle may also be made already failed.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "wendrix/error.h"

namespace wendrix {

template <class T>
class FutureResultSender {
 public:
  // Sends the result and releases the sending end; false when nobody waits any more.
  bool send(Result<T> result) && {
    if (!sender_) return false;
    base::Sender<Result<T>> sender = std::move(*sender_);
    sender_.reset();
    return sender.try_send(std::move(result)).has_value();
  }

 private:
  template <class>
  friend class FutureResult;
  explicit FutureResultSender(base::Sender<Result<T>> sender) : sender_(std::move(sender)) {}

  std::optional<base::Sender<Result<T>>> sender_;
};

template <class T>
class FutureResult {
 public:
  static FutureResult failed(WendrixError error) { return FutureResult(std::move(error)); }

  static std::pair<FutureResult, FutureResultSender<T>> create(std::string failure_text) {
    auto [sender, receiver] = base::channel<Result<T>>(1);
    return {FutureResult(Pending{std::move(receiver), std::move(failure_text)}),
            FutureResultSender<T>(std::move(sender))};
  }

  // Blocks until the producer has sent or is gone.
  Result<T> wait() && {
    if (auto* error = std::get_if<WendrixError>(&state_)) return std::unexpected(std::move(*error));
    auto& pending = std::get<Pending>(state_);
    auto received = pending.receiver.recv();
    if (!received) return std::unexpected(WendrixError::system_error(pending.failure_text));
    return std::move(*received);
  }

 private:
  struct Pending {
    base::Receiver<Result<T>> receiver;
    std::string failure_text;
  };
  explicit FutureResult(WendrixError error) : state_(std::move(error)) {}
  explicit FutureResult(Pending pending) : state_(std::move(pending)) {}

  std::variant<WendrixError, Pending> state_;
};

}  // namespace wendrix

#pragma once
// Maps a fallible function over a list, on the calling thread or on a pool of named workers, and
// gives the outputs back in input order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/thread_pool.h"
#include "wendrix/error.h"
#include "wendrix_common/log.h"

namespace wendrix::core {

// The output type of f over an input: f returns Result<MapOutput>.
template <class F, class I>
using MapOutput = typename std::invoke_result_t<F&, I&&>::value_type;

class Executor {
 public:
  static Executor single_thread() { return Executor(nullptr); }
  // Workers are named the prefix followed by their number from 0. A job that stops is logged at
  // error level (target "wendrix::core::executor"); the pool keeps serving.
  static Result<Executor> multi_thread(std::size_t num_threads, std::string prefix);

  bool is_single_thread() const { return pool_ == nullptr; }
  const std::shared_ptr<base::ThreadPool>& pool() const { return pool_; }

  // f(input) -> Result<O> for every input; the outputs in input order, or the first error. On a
  // pool the calls run concurrently, so f must be callable from several threads; an input whose
  // call stopped leaves its output missing, which fails the whole map.
  template <class F, class I, class O = MapOutput<F, I>>
  Result<std::vector<O>> map(F&& f, std::vector<I> inputs) const;

 private:
  explicit Executor(std::shared_ptr<base::ThreadPool> pool) : pool_(std::move(pool)) {}
  static void log_send_failure();

  std::shared_ptr<base::ThreadPool> pool_;
};

inline constexpr const char* kExecutorTarget = "wendrix::core::executor";
inline constexpr const char* kMappedExecutionFailed = "One of the mapped execution failed.";

template <class F, class I, class O>
Result<std::vector<O>> Executor::map(F&& f, std::vector<I> inputs) const {
  std::vector<O> outputs;
  outputs.reserve(inputs.size());
  if (!pool_) {
    for (I& input : inputs) {
      Result<O> out = f(std::move(input));
      if (!out) return std::unexpected(std::move(out.error()));
      outputs.push_back(std::move(*out));
    }
    return outputs;
  }

  const std::size_t n = inputs.size();
  std::optional<base::Receiver<std::pair<std::size_t, Result<O>>>> receiver;
  {
    auto [sender, rx] = base::channel<std::pair<std::size_t, Result<O>>>(SIZE_MAX);
    receiver.emplace(std::move(rx));
    // A stop inside a job has been logged by the pool; its slot simply stays empty.
    (void)pool_->scope([&](base::ThreadPool::Scope& scope) {
      for (std::size_t i = 0; i < n; ++i) {
        scope.spawn([&f, &inputs, &sender, i] {
          Result<O> out = f(std::move(inputs[i]));
          if (!sender.send({i, std::move(out)})) log_send_failure();
        });
      }
    });
  }  // every sender is gone: the receiver drains what arrived and then ends

  std::vector<std::optional<O>> slots(n);
  std::size_t filled = 0;
  while (auto received = receiver->recv()) {
    auto& [index, out] = *received;
    if (!out) return std::unexpected(std::move(out.error()));
    slots[index] = std::move(*out);
    ++filled;
  }
  if (filled < n) return std::unexpected(WendrixError::internal_error(kMappedExecutionFailed));
  for (auto& slot : slots) outputs.push_back(std::move(*slot));
  return outputs;
}

}  // namespace wendrix::core

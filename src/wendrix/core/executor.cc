/*
 * Builds the pool-backed executor, turning a pool build error into the library's own error type,
 * and logs jobs that stop or cannot deliver.
 */
#include "wendrix/core/executor.h"

namespace wendrix::core {

Result<Executor> Executor::multi_thread(std::size_t num_threads, std::string prefix) {
  auto pool = base::ThreadPool::build(
      {num_threads, std::move(prefix), [](const std::string& thread, const std::string& message) {
         wendrix_common::log::error(kExecutorTarget, "thread '" + thread + "' stopped: " + message);
       }});
  if (!pool) return std::unexpected(WendrixError(pool.error()));
  return Executor(std::move(*pool));
}

// Runs on a worker when a send is refused; that input's slot then stays empty, which makes map
// fail.
void Executor::log_send_failure() {
  wendrix_common::log::error(kExecutorTarget,
                             "Failed to send search task. It probably means all search threads "
                             "have panicked. SendError(..)");
}

}  // namespace wendrix::core

/*
 * Starts pthreads with a chosen stack size and manages their handles. start_sized works out the
 * stack size and passes a heap-held body to run_sized on the new thread. The SizedThread it
 * returns must be joined or detached before destruction, or the process terminates.
 */
#include "base/sized_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

namespace base {

SizedThread::~SizedThread() {
  // A thread left neither joined nor detached is a programming fault, as with std::thread.
  if (joinable_) std::terminate();
}

void SizedThread::join() {
  if (!joinable_) return;
  // Cleared first, so a later join or detach returns without touching a used handle.
  joinable_ = false;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

void SizedThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(static_cast<pthread_t>(handle_));
}

namespace detail {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerStackFactor = 4;
#else
constexpr std::size_t kSanitizerStackFactor = 1;
#endif

void* run_sized(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

std::expected<SizedThread, std::string> start_sized(const std::string& name,
                                                    std::size_t stack_bytes,
                                                    std::function<void()> body) {
  auto fail = [&](int err) {
    return std::unexpected("cannot start thread " + name + ": " + std::strerror(err));
  };
  long page = ::sysconf(_SC_PAGESIZE);
  std::size_t page_bytes = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t size = stack_bytes;
  if (size > SIZE_MAX / kSanitizerStackFactor) return fail(EINVAL);
  size *= kSanitizerStackFactor;
  if (size > SIZE_MAX - (page_bytes - 1)) return fail(EINVAL);
  // Rounds up to whole pages: with 4096-byte pages, 65537 becomes 69632. The check above keeps the
  // addition from wrapping.
  size = (size + page_bytes - 1) / page_bytes * page_bytes;
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return fail(err);
  if (int err = pthread_attr_setstacksize(&attr, size); err != 0) {
    pthread_attr_destroy(&attr);
    return fail(err);
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t handle;
  // owned keeps the body until the thread exists, so a failed start still frees it.
  int err = pthread_create(&handle, &attr, &run_sized, owned.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return fail(err);
  owned.release();  // the thread owns it now
  // Linux limits a thread name to 15 characters plus the terminator and refuses longer ones.
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(handle, short_name.c_str());
  return SizedThread(static_cast<unsigned long>(handle));
}

}  // namespace detail

}  // namespace base

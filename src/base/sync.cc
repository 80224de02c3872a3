/*
 * Implements the reader-writer mutex over a pthread rwlock. Set-up and blocking acquisition stop
 * the calling thread on an error, while the try forms turn any failure into false.
 */
#include "base/sync.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace base {
namespace {

// pthread calls return their error number instead of setting errno, so rc itself is turned into
// text.
void check(int rc, const char* what) {
  if (rc != 0) stop_thread(std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

SharedMutex::SharedMutex(RwPreference preference) {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "rwlock attributes");
  if (preference == RwPreference::WritersFirst) {
    // glibc's plain writer-preferring kind still lets readers pass a waiting writer; only the
    // NONRECURSIVE kind holds them back.
    check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
          "rwlock preference");
  }
  check(pthread_rwlock_init(&rw_, &attr), "rwlock init");
  pthread_rwlockattr_destroy(&attr);
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&rw_); }

void SharedMutex::lock() { check(pthread_rwlock_wrlock(&rw_), "rwlock write"); }
bool SharedMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void SharedMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void SharedMutex::lock_shared() {
  // EAGAIN: the count of readers is at its maximum for a moment; wait for one to leave.
  int rc;
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) sched_yield();
  check(rc, "rwlock read");
}
bool SharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void SharedMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace base

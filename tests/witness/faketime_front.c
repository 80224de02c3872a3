/* Preloaded ahead of Debian's libfaketime when a witness runs with a fast clock.
 *
 * libfaketime initialises itself on the first call it intercepts and looks up symbols this C
 * library no longer has, and each failed look-up allocates its error text. jemalloc reads the
 * monotonic clock and creates its condition variables while it initialises, holding its init
 * lock, inside the server's first allocation; through libfaketime that allocation would enter
 * jemalloc again and wait on its own lock for ever. These two calls therefore never reach
 * libfaketime: the monotonic clocks, which the witness fixture leaves real anyway
 * (FAKETIME_DONT_FAKE_MONOTONIC=1), go to the kernel, and a condition variable without
 * attributes is the all-zero one. The wall clock, sleeps and timed waits on it still go through
 * libfaketime. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
typedef int (*cond_init_fn)(pthread_cond_t*, const pthread_condattr_t*);

int clock_gettime(clockid_t id, struct timespec* ts) {
  static clock_gettime_fn next;
  if (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE) {
    return (int)syscall(SYS_clock_gettime, id, ts);
  }
  if (next == NULL) next = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
  return next(id, ts);
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
  static cond_init_fn next;
  if (attr == NULL) {
    memset(cond, 0, sizeof *cond);
    return 0;
  }
  if (next == NULL) next = (cond_init_fn)dlvsym(RTLD_NEXT, "pthread_cond_init", "GLIBC_2.3.2");
  return next(cond, attr);
}

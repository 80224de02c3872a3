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
 * libfaketime.
 *
 * With KVORIL_FAKETIME_MONOTONIC_RATE=N (the cluster fixture's fast clock) the monotonic clocks run
 * N times as fast here too, each from its first reading on, because the servers' own intervals
 * are waits on them; a timed wait or an absolute sleep on such a clock has its deadline taken
 * back to the kernel's time, and libfaketime, told to leave monotonic time alone, speeds up the
 * relative sleeps and poll timeouts by the same rate. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
typedef int (*cond_init_fn)(pthread_cond_t*, const pthread_condattr_t*);
typedef int (*cond_clockwait_fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                                 const struct timespec*);
typedef int (*clock_nanosleep_fn)(clockid_t, int, const struct timespec*, struct timespec*);

#define NS_PER_S 1000000000LL
#define CLOCK_IDS 16

/* 0 until read, then the rate, or 1 when the variable is absent or not a number above 1. getenv
 * and strtod allocate nothing, so this is safe inside jemalloc's initialisation. */
static double monotonic_rate(void) {
  static _Atomic double rate;
  double r = atomic_load_explicit(&rate, memory_order_relaxed);
  if (r == 0) {
    const char* text = getenv("KVORIL_FAKETIME_MONOTONIC_RATE");
    r = text ? strtod(text, NULL) : 1;
    if (!(r > 1)) r = 1;
    atomic_store_explicit(&rate, r, memory_order_relaxed);
  }
  return r;
}

static int is_fast_clock(clockid_t id) {
  return (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
          id == CLOCK_BOOTTIME) &&
         monotonic_rate() > 1;
}

static int64_t ns_of(const struct timespec* ts) { return ts->tv_sec * NS_PER_S + ts->tv_nsec; }

static struct timespec ts_of(int64_t ns) {
  struct timespec ts = {ns / NS_PER_S, ns % NS_PER_S};
  return ts;
}

/* The kernel's reading of each fast clock when it was first read here, 0 before. */
static _Atomic int64_t origin[CLOCK_IDS];

static int64_t origin_of(clockid_t id, int64_t real_now) {
  int64_t expected = 0;
  if (atomic_compare_exchange_strong(&origin[id], &expected, real_now)) return real_now;
  return expected;
}

static int64_t real_now_ns(clockid_t id) {
  struct timespec ts;
  syscall(SYS_clock_gettime, id, &ts);
  return ns_of(&ts);
}

/* A fast-clock deadline as the kernel's clock reaches it. */
static struct timespec real_deadline(clockid_t id, const struct timespec* fake) {
  const int64_t base = origin_of(id, real_now_ns(id));
  const int64_t ahead = ns_of(fake) - base;
  return ts_of(base + (int64_t)((double)ahead / monotonic_rate()));
}

/* With KVORIL_FAKETIME_EPOCH=E (real seconds) the wall clock reads E + N * (t - E) plus
 * KVORIL_FAKETIME_SKEW seconds at real time t, N the rate in FAKETIME. libfaketime runs its clock
 * from the moment it starts in this process, so an offset worked out by whoever launched it would
 * be off by N - 1 times however long the launch took, which on a busy machine is tens of
 * milliseconds per member; the offset is therefore worked out here, as the process starts. */
__attribute__((constructor)) static void anchor_wall_clock(void) {
  const char* epoch = getenv("KVORIL_FAKETIME_EPOCH");
  const char* faketime = getenv("FAKETIME");
  if (epoch == NULL || faketime == NULL) return;
  const char* x = strchr(faketime, 'x');
  const double rate = x ? strtod(x + 1, NULL) : 1;
  const char* skew = getenv("KVORIL_FAKETIME_SKEW");
  struct timespec ts;
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
  const double now = (double)ts.tv_sec + (double)ts.tv_nsec / NS_PER_S;
  const double offset = (rate - 1) * (now - strtod(epoch, NULL)) + (skew ? strtod(skew, NULL) : 0);
  char text[64];
  snprintf(text, sizeof text, "%+.6f x%g", offset, rate);
  setenv("FAKETIME", text, 1);
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  static clock_gettime_fn next;
  if (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE) {
    const int rc = (int)syscall(SYS_clock_gettime, id, ts);
    if (rc == 0 && id >= 0 && id < CLOCK_IDS && is_fast_clock(id)) {
      const int64_t now = ns_of(ts);
      const int64_t base = origin_of(id, now);
      *ts = ts_of(base + (int64_t)((double)(now - base) * monotonic_rate()));
    }
    return rc;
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

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t id,
                           const struct timespec* abstime) {
  static cond_clockwait_fn next;
  if (next == NULL) next = (cond_clockwait_fn)dlsym(RTLD_NEXT, "pthread_cond_clockwait");
  if (id >= 0 && id < CLOCK_IDS && is_fast_clock(id)) {
    const struct timespec real = real_deadline(id, abstime);
    return next(cond, mutex, id, &real);
  }
  return next(cond, mutex, id, abstime);
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec* request,
                    struct timespec* remain) {
  static clock_nanosleep_fn next;
  if ((flags & TIMER_ABSTIME) && id >= 0 && id < CLOCK_IDS && is_fast_clock(id)) {
    const struct timespec real = real_deadline(id, request);
    const long rc = syscall(SYS_clock_nanosleep, id, flags, &real, remain);
    return rc == 0 ? 0 : errno;
  }
  if (next == NULL) next = (clock_nanosleep_fn)dlsym(RTLD_NEXT, "clock_nanosleep");
  return next(id, flags, request, remain);
}

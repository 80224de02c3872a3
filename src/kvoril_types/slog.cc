#include "kvoril_types/slog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kvoril_types::slog {

namespace {

// The process-wide SERVER_LOG cell: null until set, then never changed (and never freed, so
// that threads still logging during exit never see it go away).
std::atomic<ServerLog*> g_server_log{nullptr};

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string format_line(std::string_view message) {
  std::string line = log_timestamp();
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

}  // namespace

std::string format_log_timestamp(int64_t unix_ms) {
  const int64_t days = floor_div(unix_ms, 86400000);
  // Taken from the remainder: days * 86400000 overflows for the earliest counts.
  const int64_t rem = unix_ms % 86400000;
  const int64_t ms_of_day = rem < 0 ? rem + 86400000 : rem;
  // Civil date from the day count, in 400-year eras counted from 0000-03-01.
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  const int64_t seconds_of_day = ms_of_day / 1000;
  if (year >= 0 && year <= 9999) {
    // Every log line carries one: the digits are placed directly, without a format parse.
    char out[] = "0000-00-00T00:00:00.000Z";
    auto put = [&](int at, int width, int64_t v) {
      for (int i = at + width - 1; i >= at; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
    };
    put(0, 4, year);
    put(5, 2, month);
    put(8, 2, day);
    put(11, 2, ms_of_day / 3600000);
    put(14, 2, (seconds_of_day % 3600) / 60);
    put(17, 2, seconds_of_day % 60);
    put(20, 3, ms_of_day % 1000);
    return std::string(out, sizeof out - 1);
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(ms_of_day / 3600000),
                static_cast<long long>((seconds_of_day % 3600) / 60),
                static_cast<long long>(seconds_of_day % 60),
                static_cast<long long>(ms_of_day % 1000));
  return buf;
}

std::string log_timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return format_log_timestamp(ms < 0 ? 0 : ms);
}

ServerLog::~ServerLog() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

std::unique_ptr<ServerLog> ServerLog::open(std::string_view path, int fallback_fd) {
  auto log = std::make_unique<ServerLog>(fallback_fd);
  if (path.empty()) return log;
  std::string p(path);
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string report = "kvoril: cannot open log file " + p + ": " + std::strerror(errno) +
                         "; logging to stderr instead\n";
    log->write_all(fallback_fd, report);
    return log;
  }
  log->file_fd_ = fd;
  return log;
}

void ServerLog::write_all(int fd, std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; the caller is not told
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ServerLog::write(std::string_view message) const {
  std::string line = format_line(message);
  if (file_fd_ < 0) {
    write_all(fallback_fd_, line);
    return;
  }
  std::lock_guard<std::mutex> guard(file_mu_);
  write_all(file_fd_, line);
}

void init_server_log(std::string_view path) {
  std::unique_ptr<ServerLog> log = ServerLog::open(path);
  ServerLog* unset = nullptr;
  if (g_server_log.compare_exchange_strong(unset, log.get(), std::memory_order_acq_rel))
    log.release();
  // Otherwise the earlier setting stays and `log` closes its file here.
}

void server_log(std::string_view message) {
  if (const ServerLog* log = g_server_log.load(std::memory_order_acquire)) {
    log->write(message);
    return;
  }
  static const ServerLog stderr_log(2);
  stderr_log.write(message);
}

}  // namespace kvoril_types::slog

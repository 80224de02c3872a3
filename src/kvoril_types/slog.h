#pragma once
// The server log: one process-wide sink for the one-line messages of every subsystem.
//
// A line is the UTC time stamp, one blank, the message unchanged (neither escaped nor cut) and a
// line feed:  2026-03-01T12:34:56.789Z kvoril: clean shutdown
// The time stamp is YYYY-MM-DDTHH:MM:SS.mmmZ, every field zero-padded.
//
// Until init_server_log has set SERVER_LOG, and whenever it holds no file, lines go to standard
// error. SERVER_LOG is set at most once; the first init_server_log wins and it is never reset.
// Each line is formatted before the file's mutex is taken and written whole under it, so lines
// of different threads never interleave. Write failures are dropped silently.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kvoril_types::slog {

// One sink: an open file, or a fallback descriptor (standard error) when there is none.
class ServerLog {
 public:
  // No file: lines go to fallback_fd.
  explicit ServerLog(int fallback_fd = 2) : fallback_fd_(fallback_fd) {}
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;
  ~ServerLog();

  // An empty path means no file. Otherwise the path is opened for appending, created with mode
  // 0600 when missing (its lines may carry statement text), never truncated. When it cannot be
  // opened, the line "kvoril: cannot open log file <path>: <os error>; logging to stderr
  // instead" goes to fallback_fd and the sink has no file.
  static std::unique_ptr<ServerLog> open(std::string_view path, int fallback_fd = 2);

  bool has_file() const { return file_fd_ >= 0; }
  // Writes one line stamped with the current time.
  void write(std::string_view message) const;

 private:
  void write_all(int fd, std::string_view data) const;

  int fallback_fd_;
  int file_fd_ = -1;
  mutable std::mutex file_mu_;
};

// Sets SERVER_LOG from the configured path (empty for none). Never fails; a later call has no
// effect and the file it opened is closed again.
void init_server_log(std::string_view path);

// Writes one line to SERVER_LOG, or to standard error before it is set. Never fails.
void server_log(std::string_view message);

// The current wall-clock time as a log time stamp; a clock before 1970 counts as 0.
std::string log_timestamp();

// The log time stamp of a count of milliseconds since 1970-01-01T00:00:00Z.
std::string format_log_timestamp(int64_t unix_ms);

}  // namespace kvoril_types::slog

/*
 * Turns statements, logins and account changes into log lines and gets them to files or standard
 * error. AuditSettings picks its sinks once, when built, and then formats each event as text or
 * JSON. Both forms end in LineWriter::write(), which appends to a buffer under a lock; the
 * writer's thread swaps that buffer out and writes it unlocked. A null sink stands for standard
 * error throughout. Lines wait in memory for a short time, so code that needs them on the
 * descriptor by a given moment has to flush or destroy the writer first.
 */
#include "kvoril_server/observe/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "kvoril_config/config.h"
#include "kvoril_server/session/queries.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::audit {
namespace {

// A short write, common on a pipe, leaves the rest in data and the loop goes on from there; an
// interrupted call is retried. Another error drops what is left of the batch.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The writers alive now, so that an orderly exit writes what they hold. Never destroyed: writers
// may outlive the static objects of the process.
struct LiveWriters {
  std::mutex mu;
  std::vector<LineWriter*> writers;
};

// Declared early because live_writers() registers it and it in turn calls live_writers().
void flush_live_writers();

LiveWriters& live_writers() {
  static LiveWriters* const live = [] {
    auto* l = new LiveWriters;
    std::atexit(flush_live_writers);
    return l;
  }();
  return *live;
}

void flush_live_writers() {
  auto& live = live_writers();
  std::lock_guard lock(live.mu);
  // The lock order is the list's mutex, then the writer's own inside flush(). A writer being
  // destroyed waits in its destructor for the list, so the pointers here stay valid for the whole
  // loop.
  for (LineWriter* w : live.writers) w->flush();
}

// Never destroyed: threads may still log while the process exits.
LineWriter& stderr_writer() {
  static LineWriter* const writer = new LineWriter(2);
  return *writer;
}

// An open descriptor, or the system's error text.
std::expected<int, std::string> open_log(const std::string& path) {
  // Non-blocking only for the open itself, so a FIFO without a reader cannot hang start-up.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  // The descriptor already open is checked, not the path, so the file cannot be exchanged between
  // the check and its use. The mode 0600 takes effect when open creates the file; an existing file
  // keeps its own.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void write_json(const std::shared_ptr<LogSink>& sink, nlohmann::json record) {
  // The record is taken by value so that ts can be added here. nlohmann::json keeps object members
  // sorted by name, so ts lands after sql and before user.
  record["ts"] = kvoril_types::slog::log_timestamp();
  base::json::Writer w(base::json::Writer::Style::kCompact);
  w.value(record);
  LogSink::write_stamped(sink, w.take());
}

nlohmann::json optional_text(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  return std::string(*text);
}

}  // namespace

LogSink::~LogSink() {
  out_.flush();  // before the descriptor closes under the writer's thread
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// In UTF-8 the characters U+0080 to U+009F are the byte C2 followed by a byte equal to the code,
// so C2 85 is U+0085, while C2 A0 is past the range. A C2 at the very end does not match, and
// text[i + 1] is not read there.
bool is_c1_lead(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || is_c1_lead(text, i)) return true;
  }
  return false;
}

}  // namespace

std::string escape_control(std::string_view text) {
  auto is_c1_lead = [&](std::size_t i) { return audit::is_c1_lead(text, i); };
  if (!needs_escape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  char hex[16];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code = 0;
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (is_c1_lead(i)) {
      // Steps over the second byte, which is itself the code, so that the loop does not see it
      // again.
      code = static_cast<unsigned char>(text[++i]);
    } else {
      out += static_cast<char>(c);
      continue;
    }
    if (code == '\t') {
      out += "\\t";
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else {
      std::snprintf(hex, sizeof hex, "\\u{%x}", code);
      out += hex;
    }
  }
  return out;
}

void LogSink::write_stamped(const std::shared_ptr<LogSink>& sink, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  if (sink) {
    sink->out_.write(whole);
  } else {
    stderr_writer().write(whole);
  }
}

LineWriter::LineWriter(int fd)
    : LineWriter([fd](std::string_view batch) { write_all(fd, batch); }) {}

// The thread starts in the body, once the members that run() uses have been initialized. The
// writer is listed after that, and from then on the exit handler may flush it.
LineWriter::LineWriter(Out out) : out_(std::move(out)) {
  thread_ = base::spawn("log writer", [this] { run(); });
  auto& live = live_writers();
  std::lock_guard lock(live.mu);
  live.writers.push_back(this);
}

// Leaves the list first, so the exit handler cannot reach a writer that is going away. run()
// returns only with pending_ empty, so join() also waits for the last lines. No other thread may
// still be in write() or flush().
LineWriter::~LineWriter() {
  {
    auto& live = live_writers();
    std::lock_guard lock(live.mu);
    std::erase(live.writers, this);
  }
  {
    std::lock_guard lock(mu_);
    is_stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LineWriter::write(std::string_view whole) {
  std::unique_lock lock(mu_);
  // The test is made before appending, so a line is admitted whole while the sum is under the cap
  // and may carry it past: at 1048000 bytes a 1000-byte line still goes in and leaves 1049000
  // against a cap of 1048576.
  drained_.wait(lock, [&] { return pending_.size() + in_flight_ < kMaxPending; });
  const std::size_t before = pending_.size();
  pending_.append(whole);
  handed_ += whole.size();
  // Only the first line of a batch and a batch reaching its size wake the thread: the others
  // cost no system call.
  if (before == 0 || (before < kBatchBytes && pending_.size() >= kBatchBytes)) wake_.notify_one();
}

void LineWriter::flush() {
  std::unique_lock lock(mu_);
  // Only the bytes handed over so far count, so a steady stream of later lines cannot keep this
  // caller waiting.
  const std::uint64_t target = handed_;
  if (written_ >= target) return;
  // The count, not the wake-up, hurries a thread that is in the middle of a write: on its next
  // round it finds the count above zero and skips the gathering wait.
  ++flushes_waiting_;
  wake_.notify_one();
  drained_.wait(lock, [&] { return written_ >= target; });
  --flushes_waiting_;
}

void LineWriter::run() {
  std::unique_lock lock(mu_);
  std::string batch;
  for (;;) {
    wake_.wait(lock, [&] { return !pending_.empty() || is_stopping_; });
    if (pending_.empty()) return;  // stopping with everything written
    const auto is_due = [&] {
      return is_stopping_ || flushes_waiting_ > 0 || pending_.size() >= kBatchBytes;
    };
    if (!is_due()) wake_.wait_for(lock, kGather, is_due);
    batch.clear();
    // Swapping leaves pending_ with the emptied buffer, so the two strings trade places and their
    // memory is reused. in_flight_ keeps the taken bytes counting toward the cap while the lock is
    // off.
    batch.swap(pending_);
    in_flight_ = batch.size();
    lock.unlock();
    out_(batch);
    lock.lock();
    // Counted once the write has returned, failed or not, so flush() ends even when the descriptor
    // refuses the bytes.
    written_ += in_flight_;
    in_flight_ = 0;
    // A batch that grew large once is not kept for the quiet time after it.
    if (batch.capacity() > kBatchBytes) std::string().swap(batch);
    drained_.notify_all();
  }
}

void LogSink::flush(const std::shared_ptr<LogSink>& sink) {
  (sink ? sink->out_ : stderr_writer()).flush();
}

void LogSink::write_line(const std::shared_ptr<LogSink>& sink, std::string_view record) {
  // Built in one buffer: a statement's line is on the path of every answer.
  std::string whole = kvoril_types::slog::log_timestamp();
  whole.reserve(whole.size() + record.size() + 2);
  whole += ' ';
  if (needs_escape(record)) {
    whole += escape_control(record);
  } else {
    whole += record;
  }
  whole += '\n';
  (sink ? sink->out_ : stderr_writer()).write(whole);
}

std::shared_ptr<LogSink> resolve_sink(SinkCache& cache, std::string_view log_file,
                                      std::string_view own_path) {
  const std::string_view path = own_path.empty() ? log_file : own_path;
  if (path.empty()) return nullptr;
  // A null entry is a hit too: it marks a path that failed, and the next log naming it goes to
  // standard error without a second message.
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  std::shared_ptr<LogSink> sink;
  auto fd = open_log(std::string(path));
  if (fd) {
    sink = std::make_shared<LogSink>(*fd);
  } else {
    LogSink::write_stamped(nullptr, "kvoril: cannot open log file " + std::string(path) + ": " +
                                        fd.error() + "; logging to stderr instead");
    LogSink::flush(nullptr);
  }
  cache.emplace(std::string(path), sink);
  return sink;
}

std::shared_ptr<AuditSettings> AuditSettings::from(const kvoril_config::ObservabilityConfig& c) {
  auto s = std::make_shared<AuditSettings>();
  s->slow_query_ms_ = c.slow_query_ms;
  s->query_log_enabled_ = c.query_log_enabled;
  s->query_log_masked_ = c.query_log_masked;
  s->login_log_enabled_ = c.login_log_enabled;
  s->error_log_enabled_ = !base::equals_ignore_ascii_case(c.error_log_level, "off");
  s->logs_internal_queries_ = base::equals_ignore_ascii_case(c.error_log_level, "debug");
  s->json_ = base::equals_ignore_ascii_case(c.log_format, "json");
  // Shared by the four lookups, so logs naming one path get one sink and one writer, which keeps
  // their lines in order. It lives for this call, so each build opens its files anew.
  SinkCache cache;
  s->query_sink_ = resolve_sink(cache, c.log_file, c.query_log_file);
  s->slow_sink_ = resolve_sink(cache, c.log_file, c.slow_query_log_file);
  s->error_sink_ = resolve_sink(cache, c.log_file, c.error_log_file);
  s->login_sink_ = resolve_sink(cache, c.log_file, c.login_log_file);
  return s;
}

void AuditSettings::record(std::string_view sql, std::uint64_t elapsed_ms,
                           std::optional<std::string_view> error, std::string_view user,
                           std::string_view database, std::string_view via) const {
  const bool slow = slow_query_ms_ != 0 && elapsed_ms >= slow_query_ms_;
  if (query_log_enabled_ && (via != queries::kInternalVia || logs_internal_queries_)) {
    // Without masking the text goes out as passed in, so a password has to be gone from sql before
    // this call.
    const std::string shown = query_log_masked_ ? mask_sql(sql) : std::string(sql);
    if (json_) {
      write_json(query_sink_, {{"db", database},
                               {"elapsed_ms", elapsed_ms},
                               {"error", optional_text(error)},
                               {"event", "query"},
                               {"slow", slow},
                               {"sql", shown},
                               {"user", user},
                               {"via", via}});
    } else {
      std::string line = "[query] ";
      line.reserve(64 + user.size() + database.size() + via.size() + shown.size());
      line += std::to_string(elapsed_ms);
      line += "ms user=";
      line += user;
      line += " db=";
      line += database;
      line += " via=";
      line += via;
      line += ' ';
      line += shown;
      LogSink::write_line(query_sink_, line);
    }
  }
  if (slow) {
    const std::string masked = mask_sql(sql);
    if (json_) {
      write_json(slow_sink_, {{"db", database},
                              {"elapsed_ms", elapsed_ms},
                              {"event", "slow_query"},
                              {"sql", masked},
                              {"user", user},
                              {"via", via}});
    } else {
      LogSink::write_line(slow_sink_, "[slow-query] " + std::to_string(elapsed_ms) + "ms user=" +
                                          std::string(user) + " db=" + std::string(database) +
                                          " via=" + std::string(via) + " " + masked);
    }
  }
  if (error && error_log_enabled_) {
    if (json_) {
      write_json(error_sink_, {{"db", database},
                               {"event", "error"},
                               {"message", *error},
                               {"user", user},
                               {"via", via}});
    } else {
      LogSink::write_line(error_sink_, "[error] user=" + std::string(user) +
                                           " db=" + std::string(database) +
                                           " via=" + std::string(via) + " " + std::string(*error));
    }
  }
}

void AuditSettings::flush() const {
  // Logs may share a sink, which is then flushed again; the repeat returns at once when nothing
  // new has arrived.
  for (const auto* sink : {&query_sink_, &slow_sink_, &error_sink_, &login_sink_}) {
    LogSink::flush(*sink);
  }
}

void AuditSettings::log_login(std::string_view user, std::optional<std::string_view> role,
                              bool success) const {
  if (!login_log_enabled_) return;
  if (json_) {
    write_json(login_sink_, {{"event", success ? "login" : "login_failed"},
                             {"role", optional_text(role)},
                             {"user", user}});
  } else if (success) {
    LogSink::write_line(login_sink_, "[login] user=" + std::string(user) +
                                         " role=" + std::string(role.value_or("")));
  } else {
    LogSink::write_line(login_sink_, "[login-failed] user=" + std::string(user));
  }
}

// Account changes go out with the logins: the same switch and the same sink.
void AuditSettings::log_auth_ddl(std::string_view actor, std::string_view summary, bool ok) const {
  if (!login_log_enabled_) return;
  if (json_) {
    write_json(login_sink_,
               {{"actor", actor}, {"event", "auth_ddl"}, {"ok", ok}, {"stmt", summary}});
  } else {
    LogSink::write_line(login_sink_, "[auth-ddl] actor=" + std::string(actor) + " ok=" +
                                         (ok ? "true" : "false") + " " + std::string(summary));
  }
}

}  // namespace kvoril_server::audit

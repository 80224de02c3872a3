#include "kvoril_server/binary/connection.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

#include "base/thread.h"
#include "kvoril_net/gather.h"
#include "kvoril_proto/frame.h"
#include "kvoril_server/binary/keyset.h"
#include "kvoril_server/binary/login.h"
#include "kvoril_server/session/queries.h"
#include "kvoril_sql/bind.h"

namespace kvoril_server::binary {
namespace {

namespace frame = kvoril_proto::frame;
namespace msg = kvoril_proto::message;
namespace ast = kvoril_sql::ast;
using Kind = ast::Statement::Kind;

constexpr std::uint8_t kConsistencyUnset = 3;

// Decodes one UTF-8 code point at `i`; false at the end or on a malformed sequence.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  if (i >= s.size()) return false;
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Does the text begin, after leading white space, with "set" in any letter case?
bool starts_with_set(std::string_view sql) {
  std::size_t i = 0;
  for (;;) {
    std::size_t at = i;
    char32_t cp = 0;
    if (!next_code_point(sql, i, cp) || !is_unicode_space(cp)) {
      i = at;
      break;
    }
  }
  if (sql.size() - i < 3) return false;
  for (int k = 0; k < 3; ++k)
    if ((sql[i + k] | 0x20) != "set"[k]) return false;
  return true;
}

std::uint8_t consistency_of_level(const std::string& level) {
  if (level == "ONE") return 0;
  if (level == "ALL") return 2;
  return 1;
}

msg::Response error(std::string text) { return msg::Response{msg::Error{std::move(text)}}; }

const std::string* error_text(const msg::Response& r) {
  const auto* e = std::get_if<msg::Error>(&r.body);
  return e ? &e->message : nullptr;
}

class Session {
 public:
  Session(kvoril_net::Conn& conn, Host& host, std::string user)
      : conn_(conn), out_(conn), host_(host), user_(std::move(user)), txn_(host.new_conn_txn()) {}

  void run() {
    for (;;) {
      if (!frame::read_frame_into(conn_, rbuf_)) return;
      bool sent = false;
      if (std::optional<bool> batch = maybe_batch()) {
        if (!out_.flush() || !*batch) return;
        continue;
      }
      auto decoded = msg::decode_client_request(rbuf_);
      if (!decoded) {
        tag_.reset();
        sent = send(error("protocol error: " + decoded.error().to_string()));
      } else {
        tag_ = decoded->tag;
        sent = handle(std::move(decoded->request));
      }
      // The frames of one answer leave together, before the next request is read. A session
      // that ends on a frame it could not encode still sends the frames before it.
      if (!out_.flush() || !sent) return;
    }
  }

 private:
  std::uint8_t effective(std::uint8_t requested) const {
    return consistency_ != kConsistencyUnset ? consistency_ : requested;
  }

  msg::Response run_statement(std::string_view sql, ParsedStatement stmt, std::uint8_t consistency,
                              ConnTxnSlot* txn) {
    return host_.execute(user_, database_, sql, std::move(stmt), consistency, txn);
  }

  // False when the connection failed and the session must end.
  bool handle(msg::ClientRequest request) {
    return std::visit([this](auto& r) { return on(r); }, request.body);
  }

  bool on(msg::Query& q) {
    std::optional<ParsedStatement> parsed;
    if (starts_with_set(q.sql)) {
      parsed = kvoril_sql::parser::parse(q.sql);
      if (*parsed) {
        if (const auto* sc = std::get_if<ast::Statement::SetConsistency>(&(*parsed)->node)) {
          consistency_ = consistency_of_level(sc->level);
          return send(msg::Response{msg::Ddl{}});
        }
      }
    }
    if (!parsed) parsed = kvoril_sql::parser::parse(q.sql);
    return send(run_statement(q.sql, std::move(*parsed), effective(q.consistency), txn_.get()));
  }

  bool on(msg::Prepare& p) {
    auto parsed = kvoril_sql::parser::parse(p.sql);
    if (!parsed) return send(error(parsed.error().to_string()));
    kvoril_sql::bind::ParamCount count = kvoril_sql::bind::param_count(*parsed);
    if (!count.preparable) return send(error(kNotPreparable));
    if (count.count > msg::kMaxParams)
      return send(error(fmt::format("statement takes {} parameters (max {})", count.count,
                                    msg::kMaxParams)));
    std::size_t slot = 0;
    while (slot < prepared_.size() && prepared_[slot]) ++slot;
    if (slot == prepared_.size()) {
      if (prepared_.size() >= kMaxPrepared) return send(error(kTooManyPrepared));
      prepared_.emplace_back();
    }
    prepared_[slot].emplace(PreparedStmt{std::move(*parsed), p.sql});
    return send(msg::Response{msg::Prepared{static_cast<std::uint32_t>(slot),
                                            static_cast<std::uint16_t>(count.count)}});
  }

  const PreparedStmt* find(std::uint32_t id) const {
    if (id >= prepared_.size() || !prepared_[id]) return nullptr;
    return &*prepared_[id];
  }
  static std::string unknown_id(std::uint32_t id) {
    return fmt::format("unknown prepared statement id {}", id);
  }

  bool on(msg::Execute& e) {
    const PreparedStmt* p = find(e.id);
    if (!p) return send(error(unknown_id(e.id)));
    auto bound = kvoril_sql::bind::bind(p->statement, e.params);
    if (!bound) return send(error(bound.error().to_string()));
    return send(run_statement(p->sql, std::move(*bound), effective(e.consistency), txn_.get()));
  }

  bool on(msg::Close& c) {
    if (!find(c.id)) return send(error(unknown_id(c.id)));
    prepared_[c.id].reset();
    return send(msg::Response{msg::Ddl{}});
  }

  bool on(msg::ExecuteBatch&) {
    // maybe_batch takes every batch frame before the whole-frame decode.
    base::stop_thread("binary session: a batch reached the whole-frame decode");
  }

  // An ExecuteBatch, tagged or not, is read from its frame a chunk of rows at a time; nothing
  // for any other request.
  std::optional<bool> maybe_batch() {
    std::span<const std::uint8_t> p(rbuf_);
    std::optional<std::uint32_t> tag;
    if (p.size() >= 6 && p[0] == msg::kOpTagged && p[5] == msg::kOpExecuteBatch) {
      tag = kvoril_proto::wire::get_u32(p.data() + 1);
      p = p.subspan(5);
    }
    if (p.empty() || p[0] != msg::kOpExecuteBatch) return std::nullopt;
    auto rows = msg::BatchRows::open(p);
    if (!rows) {
      tag_.reset();
      return send(error("protocol error: " + rows.error().to_string()));
    }
    tag_ = tag;
    return on_batch(*rows);
  }

  bool on_batch(msg::BatchRows& b) {
    const PreparedStmt* p = find(b.id());
    if (!p) return send(error(unknown_id(b.id())));
    std::uint8_t consistency = effective(b.consistency());
    // The whole batch is one query: KILL QUERY, the deadline and a gone client stop it between
    // rows.
    std::unique_ptr<BatchRun> run = host_.begin_batch(user_, database_, p->sql);
    const auto* insert = std::get_if<ast::Insert>(&p->statement.node);
    const bool spliced = insert && !insert->on_conflict;
    std::uint64_t total = 0;
    std::size_t base = 0;
    std::vector<msg::Row> chunk;
    for (;;) {
      b.next(chunk, kBatchChunkRows);
      if (chunk.empty()) break;
      std::optional<msg::Response> failed =
          spliced ? splice(*p, *insert, chunk, base, consistency, total, run.get())
                  : per_row(*p, chunk, 0, chunk.size(), base, consistency, total, run.get());
      if (failed) return send(std::move(*failed));
      base += chunk.size();
    }
    return send(msg::Response{msg::Mutation{total}});
  }

  static msg::Response row_error(std::size_t row, const std::string& text, std::uint64_t total) {
    return error(fmt::format("batch row {}: {} ({} rows applied before it)", row, text, total));
  }

  // Runs rows [from, to) of a chunk whose first row is row `base` of the batch, one by one; an
  // Error answer for the first row that fails or that the batch's stop comes before, else
  // nothing with `total` raised by the rows applied.
  std::optional<msg::Response> per_row(const PreparedStmt& p, const std::vector<msg::Row>& rows,
                                       std::size_t from, std::size_t to, std::size_t base,
                                       std::uint8_t consistency, std::uint64_t& total,
                                       BatchRun* run) {
    for (std::size_t i = from; i < to; ++i) {
      if (run)
        if (auto stop = run->stop_reason()) return row_error(base + i, *stop, total);
      auto bound = kvoril_sql::bind::bind(p.statement, rows[i]);
      if (!bound) return row_error(base + i, bound.error().to_string(), total);
      msg::Response r = run_statement(p.sql, std::move(*bound), consistency, txn_.get());
      if (const std::string* text = error_text(r)) return row_error(base + i, *text, total);
      if (const auto* m = std::get_if<msg::Mutation>(&r.body)) total += m->affected;
    }
    return std::nullopt;
  }

  // The spliced path over one chunk of rows. What the batch holds beyond its frame is that chunk
  // and its expression trees. A row that does not bind to an INSERT ends the batch as the
  // row-by-row path would: the rows before it are applied, then its error.
  std::optional<msg::Response> splice(const PreparedStmt& p, const ast::Insert& shape,
                                      const std::vector<msg::Row>& rows, std::size_t base,
                                      std::uint8_t consistency, std::uint64_t& total,
                                      BatchRun* run) {
    ast::Insert chunk;
    std::size_t chunk_first = 0;
    // Each chunk is one statement: all of its tuples apply or none, so a failed chunk is rerun
    // row by row without applying any row twice.
    auto run_chunk = [&](std::size_t end) -> std::optional<msg::Response> {
      if (chunk.rows.empty()) {
        chunk_first = end;
        return std::nullopt;
      }
      if (run)
        if (auto stop = run->stop_reason()) return row_error(base + chunk_first, *stop, total);
      host_.metrics().add(kSplicedRows, end - chunk_first);
      ast::Insert stmt{shape.table, shape.columns, std::move(chunk.rows), std::nullopt};
      chunk.rows.clear();
      msg::Response r = run_statement(p.sql, ast::Statement(std::move(stmt)), consistency,
                                      txn_.get());
      std::optional<msg::Response> failed;
      if (error_text(r)) {
        failed = per_row(p, rows, chunk_first, end, base, consistency, total, run);
      } else if (const auto* m = std::get_if<msg::Mutation>(&r.body)) {
        total += m->affected;
      }
      chunk_first = end;
      return failed;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (chunk.rows.size() >= kSpliceTuples)
        if (auto failed = run_chunk(i)) return failed;
      auto bound = kvoril_sql::bind::bind(p.statement, rows[i]);
      auto* ins = bound ? std::get_if<ast::Insert>(&bound->node) : nullptr;
      if (!ins) {
        if (auto failed = run_chunk(i)) return failed;
        if (auto failed = per_row(p, rows, i, i + 1, base, consistency, total, run)) return failed;
        chunk_first = i + 1;
        continue;
      }
      for (auto& t : ins->rows) chunk.rows.push_back(std::move(t));
    }
    return run_chunk(rows.size());
  }

  bool on(msg::Stream& s) {
    std::uint8_t consistency = effective(s.consistency);
    ParsedStatement parsed = kvoril_sql::parser::parse(s.sql);
    if (!txn_->is_open() && parsed) {
      if (const auto* select = std::get_if<ast::Select>(&parsed->node)) {
        if (auto plan = keyset_lane_plan(host_, user_, database_, *select, consistency)) {
          switch (keyset(*select, *plan, s.sql, consistency)) {
            case Paged::Done:
              host_.metrics().add(kStreamKeyset, 1);
              return true;
            case Paged::Failed:
              return false;
            case Paged::Fallback:
              break;
          }
        }
      }
    }
    host_.metrics().add(kStreamBuffered, 1);
    msg::Response r = run_statement(s.sql, std::move(parsed), consistency, txn_.get());
    auto* rows = std::get_if<msg::Rows>(&r.body);
    if (!rows) return send(std::move(r));
    return send_header(rows->columns) && send_chunks(rows->rows) && send_end();
  }

  enum class Paged { Done, Fallback, Failed };

  Paged keyset(const ast::Select& select, const KeysetPlan& plan, std::string_view sql,
               std::uint8_t consistency) {
    const ast::Select& base = plan.select ? *plan.select : select;
    bool header_sent = false;
    std::optional<ast::Value> last;
    // Before anything was sent a problem falls back to the buffered path; after, it ends the
    // stream with an Error frame.
    auto stop = [&](msg::Response r) {
      if (!header_sent) return Paged::Fallback;
      return send(std::move(r)) ? Paged::Done : Paged::Failed;
    };
    for (;;) {
      ast::Statement page(keyset_page_stmt(base, plan, last));
      msg::Response r = run_statement(sql, std::move(page), consistency, nullptr);
      auto* rows = std::get_if<msg::Rows>(&r.body);
      if (!rows) {
        if (error_text(r)) return stop(std::move(r));
        return stop(error("unexpected page response: " + r.debug_string()));
      }
      std::size_t count = rows->rows.size();
      if (count > 0) {
        const msg::Row& tail = rows->rows.back();
        if (plan.key_index >= tail.size()) return stop(error(kCursorLost));
        if (last && *last == tail[plan.key_index]) return stop(error(kCursorStuck));
        last = tail[plan.key_index];
      }
      if (plan.key_appended) {
        if (!rows->columns.empty()) rows->columns.pop_back();
        for (msg::Row& row : rows->rows)
          if (!row.empty()) row.pop_back();
      }
      if (!header_sent) {
        if (!send_header(rows->columns)) return Paged::Failed;
        header_sent = true;
      }
      if (!send_chunks(rows->rows)) return Paged::Failed;
      if (count < kPageRows) return send_end() ? Paged::Done : Paged::Failed;
      // The client has each page while the next one runs.
      if (!out_.flush()) return Paged::Failed;
    }
  }

  void begin() {
    frame::begin_frame(wbuf_);
    if (tag_) msg::tag_response(wbuf_, *tag_);
  }

  // Writes the frame in the buffer into the answer's gather; a failure (a frame over the limit
  // included) ends the session.
  bool finish() {
    host_.metrics().hot().bytes_returned(metrics::Endpoint::Binary).add(wbuf_.size() -
                                                                        frame::kHeaderLen);
    return frame::put_frame(out_, wbuf_).has_value();
  }

  bool send(msg::Response r) {
    begin();
    r.encode_into(wbuf_);
    if (wbuf_.size() - frame::kHeaderLen > frame::kMaxFrameLen) {
      begin();
      error(kResultTooLarge).encode_into(wbuf_);
    }
    return finish();
  }

  bool send_header(const std::vector<std::string>& columns) {
    begin();
    wbuf_.push_back(msg::kTagRowsHeader);
    msg::encode_columns(wbuf_, columns);
    return finish();
  }

  bool send_chunks(const std::vector<msg::Row>& rows) {
    std::size_t i = 0;
    while (i < rows.size()) {
      begin();
      wbuf_.push_back(msg::kTagRowsChunk);
      std::size_t count_at = wbuf_.size();
      kvoril_proto::wire::put_u32(wbuf_, 0);
      std::uint32_t n = 0;
      while (i < rows.size()) {
        msg::encode_row_into(wbuf_, rows[i++]);
        ++n;
        if (wbuf_.size() > kChunkBytes) break;
      }
      kvoril_proto::wire::patch_u32(wbuf_, count_at, n);
      if (!finish()) return false;
    }
    return true;
  }

  bool send_end() {
    begin();
    wbuf_.push_back(msg::kTagRowsEnd);
    return finish();
  }

  kvoril_net::Conn& conn_;
  kvoril_net::GatherWriter out_;
  Host& host_;
  std::string user_;
  std::string database_ = "default";
  std::uint8_t consistency_ = kConsistencyUnset;
  std::unique_ptr<ConnTxnSlot> txn_;
  std::vector<std::optional<PreparedStmt>> prepared_;
  std::vector<std::uint8_t> rbuf_;
  std::vector<std::uint8_t> wbuf_;
  std::optional<std::uint32_t> tag_;
};

std::optional<admission::IpAddr> peer_ip(const std::optional<kvoril_net::SocketAddr>& addr) {
  if (!addr) return std::nullopt;
  return admission::IpAddr::parse(addr->ip);
}

std::optional<kvoril_net::SocketAddr> socket_peer(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  return kvoril_net::SocketAddr::from_sockaddr(sa);
}

}  // namespace

void serve_session(kvoril_net::Conn& conn, Host& host, std::string user) {
  Session(conn, host, std::move(user)).run();
}

void handle_connection(kvoril_net::Socket socket, Host& host,
                       const std::optional<tls::ServerTls>& setting,
                       std::uint64_t handshake_timeout_secs,
                       admission::ConnectionSlots::Slot* slot) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Timeouts past a century are no timeout in practice and would overflow the clock.
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600;
  if (handshake_timeout_secs != 0 && handshake_timeout_secs < kCentury)
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(handshake_timeout_secs);
  auto peer = socket_peer(socket.fd());
  auto ip = peer_ip(peer);
  auto stream = tls::wrap(std::move(socket), setting, deadline);
  if (!stream) {
    // A peer that stayed silent through the TLS detection counts as a failed login.
    if (ip && deadline && std::chrono::steady_clock::now() >= *deadline)
      host.login_gate().record_failure(*ip, host.config().auth.failed_login_rate_limit);
    return;
  }
  kvoril_net::Conn conn(std::move(*stream), kConnReadBuffer);
  auto user = login(conn, host, ip, deadline, slot);
  if (!user) return;
  if (deadline) (void)conn.set_read_timeout(std::nullopt);
  std::shared_ptr<void> listed = host.register_client(*user, peer ? peer->to_string() : "");
  // The disconnect reaper watches the client through a duplicate of the socket.
  std::optional<queries::ProbeInstalled> probe;
  if (auto fd = conn.probe_socket())
    probe.emplace(std::make_shared<queries::ConnProbe>(fd->release()));
  serve_session(conn, host, std::move(*user));
}

}  // namespace kvoril_server::binary

/*
 * Sends a query result as one chunked JSON body while fetching it in pages, each starting after
 * the last key of the page before. The first page is checked before the head is written, so an
 * early problem can still hand the statement back to the caller untouched. Later problems are
 * written into the body and force the connection to close. The session wrapper supplies the page
 * source and records the bytes sent.
 */
#include "kvoril_server/rest/keyset_stream.h"

#include <optional>
#include <string>

#include "kvoril_server/rest/answers.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::rest {
namespace {

namespace msg = kvoril_proto::message;
namespace ast = kvoril_sql::ast;

}  // namespace

IoResult<StreamOutcome> stream_keyset_pages(Writer& w, const ast::Select& select,
                                            const binary::KeysetPlan& plan, bool keep_alive,
                                            bool& close, std::uint64_t& bytes_returned,
                                            const PageRunner& run_page) {
  const ast::Select& base = plan.select ? *plan.select : select;
  ChunkedBody body(w);
  bool started = false;
  std::optional<ast::Value> cursor;
  // Before the head a problem hands the statement back; after it, the client learns of it in
  // the body, since the status line is already gone.
  auto stop = [&](std::string_view message) -> IoResult<StreamOutcome> {
    if (!started) return StreamOutcome::FallBack;
    // The failed body is left without its end chunk, so the connection can't carry another answer.
    close = true;
    auto r = body.fail(message);
    bytes_returned += body.sent();
    if (!r) return std::unexpected(r.error());
    return StreamOutcome::Served;
  };
  for (;;) {
    msg::Response r = run_page(binary::keyset_page_stmt(base, plan, cursor));
    auto* rows = std::get_if<msg::Rows>(&r.body);
    if (!rows) {
      if (const auto* e = std::get_if<msg::Error>(&r.body)) return stop(e->message);
      return stop("unexpected page response: " + r.debug_string());
    }
    std::size_t count = rows->rows.size();
    if (count > 0) {
      const msg::Row& tail = rows->rows.back();
      // The key must be read here, before the appended column is stripped below, because key_index
      // may point at that column.
      if (plan.key_index >= tail.size()) return stop(binary::kCursorLost);
      // A last key equal to the previous one means the next page would ask for the same rows
      // again, and the loop might never end.
      if (cursor && *cursor == tail[plan.key_index]) return stop(binary::kCursorStuck);
      cursor = tail[plan.key_index];
    }
    // The key was added to the select only for paging, so it's removed from the header and the
    // rows before the client sees them.
    if (plan.key_appended) {
      if (!rows->columns.empty()) rows->columns.pop_back();
      for (msg::Row& row : rows->rows)
        if (!row.empty()) row.pop_back();
    }
    if (!started) {
      if (!keep_alive) close = true;
      if (auto h = body.write_head(keep_alive); !h) return std::unexpected(h.error());
      body.begin(rows->columns);
      started = true;
    }
    for (const msg::Row& row : rows->rows) {
      if (auto a = body.row(row); !a) {
        bytes_returned += body.sent();
        return std::unexpected(a.error());
      }
    }
    // A short page is the last one. A result that exactly fills a page needs one more, empty, page
    // to end.
    if (count < binary::kPageRows) {
      auto f = body.finish();
      bytes_returned += body.sent();
      if (!f) return std::unexpected(f.error());
      return StreamOutcome::Served;
    }
  }
}

IoResult<StreamOutcome> run_keyset_rest_stream(Writer& w, shared::Context& ctx,
                                               std::string_view user, std::string_view database,
                                               std::string_view sql, const ast::Select& select,
                                               const binary::KeysetPlan& plan,
                                               std::uint8_t consistency, bool keep_alive,
                                               bool& close) {
  std::uint64_t sent = 0;
  auto outcome = stream_keyset_pages(
      w, select, plan, keep_alive, close, sent, [&](ast::Select page) {
        std::string db(database);
        return shared::execute_session_statement_via(ctx, user, db, std::string(sql),
                                                     ast::Statement(std::move(page)), consistency,
                                                     "rest", nullptr);
      });
  // Counted whatever the outcome, so a stream that broke off still adds what it sent; a fallback
  // adds 0.
  ctx.metrics().hot().bytes_returned(metrics::Endpoint::Rest).add(sent);
  return outcome;
}

}  // namespace kvoril_server::rest

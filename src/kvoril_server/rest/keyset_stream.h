#pragma once
// A pageable SELECT over HTTP: the query runs page by page in key order and every page goes out
// as part of one chunked body, so a large result is never held whole.
#include <cstdint>
#include <functional>
#include <string_view>

#include "kvoril_proto/message.h"
#include "kvoril_server/binary/keyset.h"
#include "kvoril_server/context.h"
#include "kvoril_server/rest/http.h"

namespace kvoril_server::rest {

enum class StreamOutcome {
  Served,    // the whole answer, or an in-band error trailer, reached the client
  FallBack,  // nothing was written: run the statement the ordinary way
};

// Runs one page statement and returns its outcome.
using PageRunner = std::function<kvoril_proto::message::Response(kvoril_sql::ast::Select page)>;

// The paging loop over any page source; the bytes it sent are added to `bytes_returned`.
// `keep_alive` is what the head promises; an answer that ends in error sets `close` anyway.
IoResult<StreamOutcome> stream_keyset_pages(Writer& w, const kvoril_sql::ast::Select& select,
                                            const binary::KeysetPlan& plan, bool keep_alive,
                                            bool& close, std::uint64_t& bytes_returned,
                                            const PageRunner& run_page);

// Pages through the session entry as `user` in `database`, counted as returned REST bytes.
IoResult<StreamOutcome> run_keyset_rest_stream(Writer& w, shared::Context& ctx,
                                               std::string_view user, std::string_view database,
                                               std::string_view sql,
                                               const kvoril_sql::ast::Select& select,
                                               const binary::KeysetPlan& plan,
                                               std::uint8_t consistency, bool keep_alive,
                                               bool& close);

}  // namespace kvoril_server::rest

/*
 * Parses HTTP/1 requests from a buffered byte stream under size and time limits, and writes the
 * responses. read_request runs read_head, which settles how the body is framed, and then
 * read_body, which fills the request from the same HttpReader; the order matters because bytes
 * read ahead with the head stay in that reader's buffer. Failures travel up as a ReadError, while
 * a connection that ends before its first byte yields an empty optional. Buffers of bodies being
 * read are charged to one process-wide counter. The writers build a whole head as a string, send
 * it with the body and flush.
 */
#include "kvoril_server/rest/http.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace kvoril_server::rest {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

ReadError malformed() { return {ReadFailure::Malformed, "malformed request"}; }
ReadError head_too_large() { return {ReadFailure::HeadTooLarge, "request head too large"}; }

// Folds ASCII letters alone and ignores the locale, so header names compare the same on any host.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Plain decimal digits only; anything else leaves the framing ambiguous.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  // An empty value is refused rather than read as 0, which would turn a broken header into a
  // request without a body.
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. With n at 1844674407370955161 a final
    // digit 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint64_t> parse_hex(std::string_view v) {
  // Fifteen hex digits hold at most 60 bits, so the loop needs no overflow test. Leading zeros
  // count towards the fifteen.
  if (v.empty() || v.size() > 15) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    n = n * 16 + static_cast<unsigned>(d);
  }
  return n;
}

// read_line also returns what it has when the stream ends, so a missing newline is how callers
// recognise a line that was cut off.
bool is_line_end(std::string_view line) { return !line.empty() && line.back() == '\n'; }

// A bare newline ends a line here just as CRLF does; the head, the chunk framing and the trailers
// all accept both.
bool is_blank_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field line split at its colon: the name must be a non-empty token right before the colon,
// so "Content-Length : 5" or a folded continuation cannot slip past the framing checks.
std::optional<std::pair<std::string_view, std::string_view>> split_field(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  for (char c : name)
    if (!is_tchar(c)) return std::nullopt;
  // Both parts are views into the line handed in, so they must be used or copied before the reader
  // reads again.
  return std::pair{name, trim(line.substr(colon + 1))};
}

// Bytes of buffer capacity held by body reads in progress, over all connections. It is a plain
// tally that orders no other memory, so relaxed atomics are enough.
std::atomic<std::uint64_t> g_body_reserved{0};

// Gives back what a body in progress was charged, however its read ends.
struct Reservation {
  // append_exact raises this together with the global counter, and the destructor subtracts the
  // same amount. The object must therefore outlive each append that charges it.
  std::size_t charged = 0;
  ~Reservation() { g_body_reserved.fetch_sub(charged, std::memory_order_relaxed); }
};

// How much of a body one read may add to its buffer ahead of the bytes themselves.
constexpr std::size_t kBodyStep = 64u << 10;

}  // namespace

// Returns a view into target, so it lasts only while target is unchanged. "/a?b=1" gives "/a", and
// a target without a query comes back whole.
std::string_view HttpRequest::path() const {
  std::string_view t = target;
  std::size_t q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

HttpReader::HttpReader(Reader& inner, std::size_t capacity, Clock clock)
    : inner_(inner), buf_(capacity), clock_(std::move(clock)) {}

// The head and body limits both take their time from here, so a clock passed to the constructor
// drives them all; without one the steady clock is used.
SteadyTime HttpReader::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Replaces the whole buffer, so it may be called only once pos_ has reached filled_, and it makes
// views into the old contents stale. Returns false at the end of the stream. An interrupted read
// is retried, and other errors become Transport.
std::expected<bool, ReadError> HttpReader::fill() {
  for (;;) {
    auto n = inner_.read_some(buf_);
    if (!n) {
      if (n.error().kind == IoError::Kind::Interrupted) continue;
      return std::unexpected(ReadError{ReadFailure::Transport, n.error().message});
    }
    pos_ = 0;
    filled_ = *n;
    return *n != 0;
  }
}

// Returns one line with its newline still on it. A line that lies whole in the buffer comes back
// as a view into it without a copy; one that spans refills is collected in line_. Either view
// holds only until the next read. At the end of the stream the result is the partial line, or
// empty if nothing came.
std::expected<std::string_view, ReadError> HttpReader::read_line(
    std::size_t max, std::optional<SteadyTime> deadline) {
  line_.clear();
  for (;;) {
    if (pos_ == filled_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      // The time is checked only after a refill, so lines already buffered are never refused for
      // lateness. A read that blocks is noticed once it returns.
      if (deadline && now() > *deadline)
        return std::unexpected(ReadError{ReadFailure::TooSlow, "request head too slow"});
      if (!*more) return std::string_view(line_);
    }
    const std::uint8_t* start = buf_.data() + pos_;
    const std::uint8_t* end = buf_.data() + filled_;
    const std::uint8_t* lf = std::find(start, end, std::uint8_t{'\n'});
    std::size_t take = static_cast<std::size_t>(lf - start) + (lf == end ? 0 : 1);
    // The limit counts the newline too and is tested before anything is kept, so line_ never grows
    // past max.
    if (line_.size() + take > max) return std::unexpected(head_too_large());
    pos_ += take;
    if (lf != end && line_.empty())
      return std::string_view(reinterpret_cast<const char*>(start), take);
    line_.append(reinterpret_cast<const char*>(start), take);
    if (lf != end) return std::string_view(line_);
  }
}

std::expected<std::string_view, ReadError> HttpReader::read_first_line(
    std::size_t max, std::chrono::steady_clock::duration budget, SteadyTime& started) {
  // Bytes left over from an earlier request count as the first byte, and then there is no wait at
  // all. An empty result means the peer closed between requests.
  if (pos_ == filled_) {
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::string_view{};
  }
  started = now();
  return read_line(max, started + budget);
}

// Appends exactly n bytes to out or fails; a stream that ends early is malformed. body_so_far and
// charged belong to the caller and carry over from one chunk to the next, so rate and charge cover
// the whole body. Growth follows arrival: with 1 MiB declared and 4 KiB received into an empty
// buffer, 64 KiB is reserved, not the full megabyte.
std::expected<void, ReadError> HttpReader::append_exact(std::vector<std::uint8_t>& out,
                                                        std::size_t n, const ReadLimits& limits,
                                                        SteadyTime started,
                                                        std::size_t& body_so_far,
                                                        std::size_t& charged) {
  std::size_t done = 0;
  while (done < n) {
    if (pos_ == filled_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(malformed());
      auto elapsed = now() - started;
      if (elapsed > limits.body_grace) {
        // Past the grace, the total received must keep up with the floor. Ten seconds beyond it at
        // 1000 bytes per second calls for 10000 bytes, and the bytes just read into the buffer
        // count as well.
        double seconds = std::chrono::duration<double>(elapsed - limits.body_grace).count();
        if (static_cast<double>(body_so_far + (filled_ - pos_)) <
            seconds * static_cast<double>(limits.body_bytes_per_second))
          return std::unexpected(ReadError{ReadFailure::TooSlow, "request body too slow"});
      }
    }
    std::size_t take = std::min(n - done, filled_ - pos_);
    // The declared length is only a claim: the buffer grows with the bytes that came.
    if (out.capacity() - out.size() < take)
      out.reserve(std::max(out.size() + take,
                           std::min(out.size() + (n - done), out.size() * 2 + kBodyStep)));
    out.insert(out.end(), buf_.data() + pos_, buf_.data() + pos_ + take);
    // The charge follows capacity, not size, because capacity is the memory really held. Only the
    // growth since the last charge is added, so nothing is counted twice.
    if (out.capacity() > charged) {
      g_body_reserved.fetch_add(out.capacity() - charged, std::memory_order_relaxed);
      charged = out.capacity();
    }
    pos_ += take;
    done += take;
    body_so_far += take;
  }
  return {};
}

// Reads up to and including the blank line, leaving the reader at the first body byte. An empty
// Head means the connection closed before sending anything. The declared length is judged here,
// before any of the body is read.
std::expected<std::optional<std::pair<HttpRequest, BodyFraming>>, ReadError> read_head(
    HttpReader& reader, const ReadLimits& limits) {
  using Head = std::optional<std::pair<HttpRequest, BodyFraming>>;
  // The first byte waits as long as the socket lets an idle connection wait; the clock of the
  // head starts with it, so a request line sent a byte at a time is cut off too.
  SteadyTime head_started;
  auto first = reader.read_first_line(limits.max_head, limits.head_time, head_started);
  if (!first) return std::unexpected(first.error());
  if (first->empty()) return Head{};
  SteadyTime deadline = head_started + limits.head_time;
  if (!is_line_end(*first) || !base::is_valid_utf8(*first)) return std::unexpected(malformed());

  HttpRequest req;
  std::string_view version;
  {
    std::string_view rest = *first;
    std::string_view tokens[3];
    // Splits on runs of whitespace. A missing token is left empty, and text after the third is
    // ignored.
    for (auto& token : tokens) {
      while (!rest.empty() && is_ws(rest.front())) rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && !is_ws(rest[n])) ++n;
      token = rest.substr(0, n);
      rest.remove_prefix(n);
    }
    req.method = std::string(tokens[0]);
    req.target = std::string(tokens[1]);
    version = tokens[2];
  }
  // Any version but HTTP/1.0 is served as HTTP/1.1.
  bool http10 = version.size() == 8 && iequals(version, "HTTP/1.0");

  // Past the request line every refusal names the target, so its answer can suit the route.
  auto refuse = [&](ReadError e) {
    e.target = req.target;
    return std::unexpected(std::move(e));
  };
  std::size_t head_size = first->size();
  std::size_t header_count = 0;
  std::optional<std::string> connection;
  std::optional<std::uint64_t> content_length;
  bool bad_length = false;
  std::optional<std::string> transfer_encoding;
  bool repeated_te = false;
  for (;;) {
    // The two extra bytes leave room for CRLF, so max_line bounds the content. The deadline is the
    // same for each line: sending more headers does not buy more time.
    auto line = reader.read_line(limits.max_line + 2, deadline);
    if (!line) return refuse(line.error());
    // An empty view is the end of the stream, not the blank line that closes a head, which still
    // holds its newline.
    if (line->empty() || !is_line_end(*line)) return refuse(malformed());
    // Counts newlines and the request line too, so many short lines reach max_head just as one
    // long line does.
    head_size += line->size();
    if (head_size > limits.max_head) return refuse(head_too_large());
    if (is_blank_line(*line)) break;
    if (++header_count > limits.max_headers) return refuse(head_too_large());
    if (!base::is_valid_utf8(*line)) return refuse(malformed());
    auto field = split_field(*line);
    if (!field) return refuse(malformed());
    auto [name, value] = *field;
    if (iequals(name, "host")) {
      req.host = std::string(value);
    } else if (iequals(name, "connection")) {
      connection = lowered(value);
    } else if (iequals(name, "authorization")) {
      req.authorization = std::string(value);
    } else if (iequals(name, "origin")) {
      req.origin = std::string(value);
    } else if (iequals(name, "sec-fetch-site")) {
      req.fetch_site = lowered(value);
    } else if (iequals(name, "content-type")) {
      // Parameters are cut off: "Application/JSON; charset=utf-8" is stored as "application/json".
      // Without a semicolon, find returns npos and substr keeps the whole value.
      req.content_type = lowered(trim(value.substr(0, value.find(';'))));
    } else if (iequals(name, "content-encoding")) {
      req.content_encoding = lowered(trim(value));
    } else if (iequals(name, "expect")) {
      if (iequals(value, "100-continue")) req.expect_continue = true;
    } else if (iequals(name, "content-length")) {
      auto n = parse_length(value);
      // Repeating the same length is accepted, so 5 and 5 pass while 5 and 6 do not. The flag is
      // acted on after the blank line.
      if (!n || (content_length && *content_length != *n)) bad_length = true;
      else content_length = n;
    } else if (iequals(name, "transfer-encoding")) {
      if (transfer_encoding) repeated_te = true;
      transfer_encoding = lowered(value);
    }
  }
  if (bad_length || repeated_te) return refuse(malformed());
  // Chunked is the one transfer coding understood here, and it may not come with a Content-Length:
  // two answers to where the body ends could make body bytes pass for the next request.
  if (transfer_encoding && (*transfer_encoding != "chunked" || content_length))
    return refuse(malformed());

  // The defaults are opposite: HTTP/1.0 closes unless keep-alive is asked for, and later versions
  // stay open unless close is.
  if (http10) req.keep_alive = connection && *connection == "keep-alive";
  else req.keep_alive = !(connection && *connection == "close");
  // An HTTP/1.0 client cannot take an interim answer.
  if (http10) req.expect_continue = false;

  BodyFraming framing;
  framing.chunked = transfer_encoding.has_value();
  if (content_length) {
    if (*content_length > limits.max_body)
      return refuse(ReadError{ReadFailure::BodyTooLarge, "request body over limit"});
    framing.length = *content_length;
  }
  // With no body to come, the client has nothing to hold back and needs no interim answer.
  if (!framing.chunked && framing.length == 0) req.expect_continue = false;
  return Head(std::pair{std::move(req), framing});
}

// Appends the body to req.body. The framing must be the one read_head returned for this request,
// with nothing read from the reader in between.
std::expected<void, ReadError> read_body(HttpReader& reader, HttpRequest& req,
                                         const BodyFraming& framing, const ReadLimits& limits) {
  SteadyTime body_started = reader.now();
  std::size_t body_so_far = 0;
  // Releases the charge on each way out, success included: the counter covers a body while it is
  // being read, not while it is being handled.
  Reservation reserved;
  if (!framing.chunked) {
    if (framing.length == 0) return {};
    return reader.append_exact(req.body, static_cast<std::size_t>(framing.length), limits,
                               body_started, body_so_far, reserved.charged);
  }
  // Framing lines are held to the body's rate floor: past the grace, the bytes so far must keep
  // up with the floor, or a line trickled a byte at a time would hold the connection forever.
  auto line_deadline = [&] {
    // Seconds the bytes so far have paid for. With a grace of 5 s and a floor of 1000 bytes per
    // second, 20000 bytes move the deadline to 25 s after the start. The max avoids dividing by
    // zero, and the cap of 1e9 seconds keeps the conversion to clock ticks in range.
    double ahead = static_cast<double>(body_so_far) /
                   static_cast<double>(std::max<std::size_t>(limits.body_bytes_per_second, 1));
    return body_started + limits.body_grace +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(std::min(ahead, 1e9)));
  };
  // admit_large is asked at most once per body, at the first chunk that would take it past
  // large_from. Further chunks ride on that one admission.
  bool large_admitted = false;
  // read_line words its timeout for the head, so the message is replaced for framing lines within
  // a body.
  auto too_slow = [](ReadError e) {
    if (e.kind == ReadFailure::TooSlow) e.message = "request body too slow";
    return std::unexpected(std::move(e));
  };
  for (;;) {
    auto size_line = reader.read_line(limits.max_line + 2, line_deadline());
    if (!size_line) return too_slow(size_line.error());
    if (!is_line_end(*size_line)) return std::unexpected(malformed());
    std::string_view sv = trim(*size_line);
    std::size_t semi = sv.find(';');
    // Drops a chunk extension: "1a;name=x" leaves "1a", a chunk of 26 bytes.
    if (semi != std::string_view::npos) sv = trim(sv.substr(0, semi));
    auto size = parse_hex(sv);
    if (!size) return std::unexpected(malformed());
    if (*size == 0) break;
    // Subtracting is safe from underflow because the body never exceeds max_body: each earlier
    // chunk passed this same test. The chunk is refused before any of its data is read.
    if (*size > limits.max_body - req.body.size())
      return std::unexpected(ReadError{ReadFailure::BodyTooLarge, "request body over limit"});
    if (limits.admit_large && !large_admitted && req.body.size() + *size > limits.large_from) {
      if (!limits.admit_large())
        return std::unexpected(ReadError{ReadFailure::Busy, "too many large bodies"});
      large_admitted = true;
    }
    auto got = reader.append_exact(req.body, static_cast<std::size_t>(*size), limits,
                                   body_started, body_so_far, reserved.charged);
    if (!got) return std::unexpected(got.error());
    // Just the line ending may follow the chunk data, so two bytes are enough. Running past them
    // means the data was longer than its declared size, which is malformed rather than a head that
    // is too large.
    auto crlf = reader.read_line(2, line_deadline());
    if (!crlf) {
      if (crlf.error().kind == ReadFailure::HeadTooLarge) return std::unexpected(malformed());
      return too_slow(crlf.error());
    }
    if (*crlf != "\r\n" && *crlf != "\n") return std::unexpected(malformed());
  }
  // Trailer fields are read and dropped.
  std::size_t trailers = 0;
  // Trailers must be consumed through the blank line, or they would be taken for the start of the
  // next request on this connection.
  for (;;) {
    auto line = reader.read_line(limits.max_line + 2, line_deadline());
    if (!line) return too_slow(line.error());
    if (!is_line_end(*line)) return std::unexpected(malformed());
    if (is_blank_line(*line)) break;
    if (++trailers > limits.max_headers) return std::unexpected(head_too_large());
    if (!split_field(*line)) return std::unexpected(malformed());
  }
  return {};
}

// Reads past a body of known length without keeping it, so the connection can go on to the next
// request. The same limits on size and rate apply as for a body that is kept.
std::expected<void, ReadError> discard_body(HttpReader& reader, const BodyFraming& framing,
                                            const ReadLimits& limits) {
  if (framing.chunked) return std::unexpected(malformed());
  if (framing.length > limits.max_body)
    return std::unexpected(ReadError{ReadFailure::BodyTooLarge, "request body over limit"});
  SteadyTime started = reader.now();
  std::size_t so_far = 0;
  Reservation reserved;
  std::vector<std::uint8_t> scratch;
  for (std::uint64_t left = framing.length; left > 0;) {
    // Steps of at most 64 KiB keep memory flat: 150000 bytes go as 65536, 65536 and 18928. clear
    // keeps the capacity, so scratch is reused and not charged again.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBodyStep));
    scratch.clear();
    if (auto got = reader.append_exact(scratch, take, limits, started, so_far, reserved.charged);
        !got)
      return std::unexpected(got.error());
    left -= take;
  }
  return {};
}

// Reads head and body in one go without acting on expect_continue. A caller that wants to send the
// interim answer has to call read_head, write_continue and read_body in turn.
std::expected<std::optional<HttpRequest>, ReadError> read_request(HttpReader& reader,
                                                                  const ReadLimits& limits) {
  auto head = read_head(reader, limits);
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::optional<HttpRequest>{};
  // References into head, which therefore has to stay alive until req is moved out at the end.
  auto& [req, framing] = **head;
  if (auto body = read_body(reader, req, framing, limits); !body)
    return std::unexpected(body.error());
  return std::optional<HttpRequest>(std::move(req));
}

std::uint64_t body_bytes_reserved() { return g_body_reserved.load(std::memory_order_relaxed); }

IoResult<void> write_continue(Writer& w) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (auto r = kvoril_proto::frame::write_all(
          w, {reinterpret_cast<const std::uint8_t*>(kContinue.data()), kContinue.size()});
      !r)
    return r;
  // The client may be holding its body back until it sees this, so leaving it in a buffer could
  // stall both sides.
  return w.flush();
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    // Covers any status not listed, 500 among them. Clients go by the number, so the phrase is
    // only for people.
    default: return "Error";
  }
}

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string status_line(std::uint16_t status) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
  return out;
}

IoResult<void> send(Writer& w, std::string head, std::string_view body) {
  if (auto r = kvoril_proto::frame::write_all(w, bytes(head)); !r) return r;
  if (!body.empty())
    if (auto r = kvoril_proto::frame::write_all(w, bytes(body)); !r) return r;
  return w.flush();
}

// Ends with the blank line that closes the head, so it has to be appended last.
std::string common_tail(std::size_t length, bool keep_alive) {
  std::string out = "Content-Length: ";
  out += std::to_string(length);
  out += "\r\nConnection: ";
  out += keep_alive ? "keep-alive" : "close";
  out += "\r\n\r\n";
  return out;
}

}  // namespace

IoResult<void> write_text(Writer& w, bool keep_alive, std::uint16_t status, std::string_view body) {
  std::string head = status_line(status);
  head += "Content-Type: text/plain; version=0.0.4\r\n";
  head += common_tail(body.size(), keep_alive);
  return send(w, std::move(head), body);
}

IoResult<void> write_json_body(Writer& w, bool keep_alive, std::uint16_t status,
                               std::string_view body, std::string_view extra_headers) {
  std::string head = status_line(status);
  head += "Content-Type: application/json\r\n";
  // Inserted as given, so each extra header must be a complete line ending in CRLF; an empty view
  // adds nothing.
  head += extra_headers;
  head += common_tail(body.size(), keep_alive);
  return send(w, std::move(head), body);
}

// Streams a body made piece by piece. The size is sent in Content-Length before the first piece
// exists, so the pieces must add up to exactly that many bytes or the client misjudges where the
// response ends.
IoResult<void> write_json_pieces(Writer& w, bool keep_alive, std::uint16_t status,
                                 std::uint64_t size, const std::function<bool(std::string&)>& next,
                                 std::string_view extra_headers) {
  std::string head = status_line(status);
  head += "Content-Type: application/json\r\n";
  head += extra_headers;
  head += common_tail(size, keep_alive);
  if (auto r = kvoril_proto::frame::write_all(w, bytes(head)); !r) return r;
  // The string is handed back to next uncleared, so next must replace its contents. An empty piece
  // is skipped without ending the body; only false ends it, and whatever piece holds then is not
  // sent.
  std::string piece;
  while (next(piece))
    if (!piece.empty())
      if (auto r = kvoril_proto::frame::write_all(w, bytes(piece)); !r) return r;
  return w.flush();
}

IoResult<void> write_response(Writer& w, bool keep_alive, std::uint16_t status,
                              const base::json::Value& value, std::string_view extra_headers) {
  return write_json_body(w, keep_alive, status, base::json::to_string_compact(value),
                         extra_headers);
}

IoResult<void> write_response(Writer& w, std::uint16_t status, const base::json::Value& value) {
  // Without a keep_alive argument the response announces that the connection closes.
  return write_response(w, false, status, value);
}

// The policy lets a page load scripts and styles from its own origin only, so inline ones will not
// run. With nosniff the browser trusts content_type, so it must be right for the file.
IoResult<void> write_ui_file(Writer& w, bool keep_alive, std::uint16_t status,
                             std::string_view content_type, std::string_view body) {
  std::string head = status_line(status);
  head += "Content-Type: ";
  head += content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(body.size());
  head +=
      "\r\nCache-Control: no-cache\r\n"
      "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
      "img-src 'self' data:; connect-src 'self'\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: ";
  head += keep_alive ? "keep-alive" : "close";
  head += "\r\n\r\n";
  return send(w, std::move(head), body);
}

// Padding is optional, and any character outside the standard alphabet, whitespace included, gives
// nullopt. Empty text decodes to an empty vector.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') v = static_cast<std::uint32_t>(c - 'A');
    else if (c >= 'a' && c <= 'z') v = static_cast<std::uint32_t>(c - 'a' + 26);
    else if (c >= '0' && c <= '9') v = static_cast<std::uint32_t>(c - '0' + 52);
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    // Six bits come in per character and eight go out per byte. For "TQ==", T is 19 and Q is 16,
    // so acc is 1232 with 12 bits; shifting by 4 gives 77, the letter M.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
    // Keeps just the bits not yet written, so acc stays small however long the text is.
    acc &= (1u << bits) - 1;
  }
  return out;
}

base::json::Value error_body(std::string_view text) {
  base::json::Value v = base::json::Value::object();
  v.add_member("error", base::json::Value(text));
  return v;
}

}  // namespace kvoril_server::rest

#include "kvoril_sql/shape_cache.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kvoril_sql/bind.h"
#include "kvoril_sql/statement.h"

namespace kvoril_sql::parser {

using ast::Expr;
using ast::Statement;
using ast::Value;
using token::Keyword;
using token::Token;
using token::TokenKind;

namespace {

// Stand-ins for the literal values while a shape is learnt; literal k of the statement becomes
// the k-th marker of its kind. The markers are values no other literal node of the learning
// parse can hold: every literal token is replaced, and no name may hold the text marker's lead.
constexpr std::int64_t kIntMarker = 0x4b56'0000'0000'0000;
constexpr std::uint64_t kFloatMarkerBits = 0x7fe0'0000'0000'0000;  // huge finite doubles
constexpr char kTextMarkerLead = '\x01';

std::atomic<bool> is_checking{[] {
  const char* env = std::getenv("KVORIL_SQL_CACHE_CHECK");
  return env != nullptr && env[0] == '1';
}()};

bool is_cacheable_head(const Token& t) {
  return t.is_keyword(Keyword::Select) || t.is_keyword(Keyword::Insert) ||
         t.is_keyword(Keyword::Update) || t.is_keyword(Keyword::Delete);
}

// The shape of `tokens` into `key` and the positions of their literal tokens into `literals`;
// false when the statement is not one to cache.
bool build_shape(const std::vector<Token>& tokens, std::string& key,
                 std::vector<std::uint32_t>& literals) {
  key.clear();
  literals.clear();
  if (tokens.empty() || !is_cacheable_head(tokens.front())) return false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    key.push_back(static_cast<char>(t.kind()));
    switch (t.kind()) {
      case TokenKind::Keyword:
        key.push_back(static_cast<char>(t.keyword_value()));
        break;
      case TokenKind::Ident: {
        std::string_view text = t.text();
        if (text.find(kTextMarkerLead) != std::string_view::npos) return false;
        auto len = static_cast<std::uint32_t>(text.size());
        key.append(reinterpret_cast<const char*>(&len), sizeof len);
        key.append(text);
        break;
      }
      case TokenKind::Duration: {
        // A duration becomes an Int literal, which must not pass for a marker.
        std::int64_t ms = t.int_value();
        if (ms >= kIntMarker && ms - kIntMarker <= std::int64_t{0xffff'ffff}) return false;
        key.append(reinterpret_cast<const char*>(&ms), sizeof ms);
        break;
      }
      case TokenKind::Int:
      case TokenKind::Float:
      case TokenKind::Str:
        literals.push_back(static_cast<std::uint32_t>(i));
        break;
      default:
        break;
    }
    if (key.size() > kShapeCacheMaxShape) return false;
  }
  return true;
}

// Exactly as the parser turns the token into a literal node.
Value literal_value(const Token& t) {
  switch (t.kind()) {
    case TokenKind::Int: return Value::from_int(t.int_value());
    case TokenKind::Float: return Value::from_float(t.float_value());
    default: return Value::from_string(std::string(t.text()));
  }
}

Token marker_token(const Token& t, std::uint32_t k) {
  switch (t.kind()) {
    case TokenKind::Int: return Token::integer(kIntMarker + k);
    case TokenKind::Float: return Token::floating(std::bit_cast<double>(kFloatMarkerBits + k));
    default: return Token::str(kTextMarkerLead + std::to_string(k));
  }
}

// The literal a marker value stands for: its index, -1 for a value that is no marker, or -2 for
// a marker in a node of another kind than its token (the shape is then not cacheable).
std::int64_t marker_index(const Value& v, const std::vector<Token>& tokens,
                          const std::vector<std::uint32_t>& literals) {
  const std::uint64_t n = literals.size();
  std::uint64_t k = 0;
  TokenKind kind;
  if (const std::int64_t* i = v.get_int()) {
    k = static_cast<std::uint64_t>(*i) - static_cast<std::uint64_t>(kIntMarker);
    kind = TokenKind::Int;
  } else if (const double* f = v.get_float()) {
    k = std::bit_cast<std::uint64_t>(*f) - kFloatMarkerBits;
    kind = TokenKind::Float;
  } else if (const std::string* s = v.get_string()) {
    if (s->empty() || s->front() != kTextMarkerLead) return -1;
    if (s->size() < 2 || s->size() > 11) return -2;
    for (std::size_t j = 1; j < s->size(); ++j) {
      const char c = (*s)[j];
      if (c < '0' || c > '9') return -2;
      k = k * 10 + static_cast<std::uint64_t>(c - '0');
    }
    kind = TokenKind::Str;
  } else {
    return -1;
  }
  if (k >= n) return kind == TokenKind::Str ? -2 : -1;
  return tokens[literals[k]].is(kind) ? static_cast<std::int64_t>(k) : -2;
}

// Per literal node of the statement walk: the literal whose value it takes, or -1.
using Slots = std::vector<std::int32_t>;

// The slots of a tree parsed from marker tokens; none when some literal token did not become
// exactly one literal node the walk reaches.
std::optional<Slots> find_slots(Statement& marked, const std::vector<Token>& tokens,
                                const std::vector<std::uint32_t>& literals) {
  Slots slots;
  std::vector<bool> seen(literals.size());
  std::size_t found = 0;
  bool ok = true;
  bind::mutate_statement(marked, [&](Expr& e) {
    auto* lit = e.get_if<Expr::Literal>();
    if (lit == nullptr) return;
    std::int64_t k = marker_index(lit->value, tokens, literals);
    if (k == -2 || (k >= 0 && seen[static_cast<std::size_t>(k)])) ok = false;
    if (k >= 0) {
      seen[static_cast<std::size_t>(k)] = true;
      ++found;
    }
    slots.push_back(static_cast<std::int32_t>(k < 0 ? -1 : k));
  });
  if (!ok || found != literals.size()) return std::nullopt;
  return slots;
}

// The values of a statement's literal tokens, by literal index, exactly as the parser turns
// each token into a literal node.
class TokenLiterals {
 public:
  TokenLiterals(const std::vector<Token>& tokens, const std::vector<std::uint32_t>& literals)
      : tokens_(tokens), literals_(literals) {}
  Value value(std::int32_t k) const { return literal_value(tokens_[literals_[k]]); }

 private:
  const std::vector<Token>& tokens_;
  const std::vector<std::uint32_t>& literals_;
};

// A literal read by scan_shape: the value its token would hold, its text borrowed. Kept to 16
// bytes and written in place: a long literal list stores thousands per statement.
struct ScannedLiteral {
  union {
    std::int64_t int_value;
    double float_value;
    const char* text;
  };
  std::uint32_t text_len;
  TokenKind kind;
};
static_assert(sizeof(ScannedLiteral) == 16);

class ScannedLiterals {
 public:
  explicit ScannedLiterals(const std::vector<ScannedLiteral>& literals) : literals_(literals) {}
  Value value(std::int32_t k) const {
    const ScannedLiteral& l = literals_[static_cast<std::size_t>(k)];
    switch (l.kind) {
      case TokenKind::Int: return Value::from_int(l.int_value);
      case TokenKind::Float: return Value::from_float(l.float_value);
      default: return Value::from_string(std::string(l.text, l.text_len));
    }
  }

 private:
  const std::vector<ScannedLiteral>& literals_;
};

// Writes the statement's literals into the literal nodes a walk meets, slot after slot.
template <class Source>
class Filler {
 public:
  Filler(const Slots& slots, const Source& source) : slots_(slots), source_(source) {}

  void operator()(Expr& e) {
    auto* lit = e.get_if<Expr::Literal>();
    if (lit == nullptr) return;
    if (std::int32_t k = next(); k >= 0) lit->value = value(k);
  }
  // The slot of the next literal node.
  std::int32_t next() {
    if (pos_ >= slots_.size()) std::abort();  // a copy walks as its source does
    return slots_[pos_++];
  }
  Value value(std::int32_t k) const { return source_.value(k); }
  // Converts to literal k's value, or `kept`'s for no literal, where the node is built: the
  // value is made in the node rather than made and then moved there.
  struct ValueOf {
    const Filler& filler;
    std::int32_t k;
    const Value& kept;
    operator Value() const { return k >= 0 ? filler.value(k) : kept; }  // NOLINT
  };

 private:
  const Slots& slots_;
  const Source& source_;
  std::size_t pos_ = 0;
};

// The learnt tree holding the statement's own literals. INSERT rows, the bulk of a long
// statement, are built with their values rather than copied and then overwritten; the order is
// the statement walk's: rows, then DO UPDATE values.
template <class Source>
Statement instantiate(const Statement& tree, const Slots& slots, const Source& source) {
  Filler<Source> filler(slots, source);
  const auto* ins = tree.get_if<ast::Insert>();
  if (ins == nullptr) {
    Statement out = tree;
    bind::mutate_statement(out, filler);
    return out;
  }
  ast::Insert out;
  out.table = ins->table;
  out.columns = ins->columns;
  out.on_conflict = ins->on_conflict;
  out.rows.reserve(ins->rows.size());
  for (const auto& row : ins->rows) {
    auto& values = out.rows.emplace_back();
    values.reserve(row.size());
    for (const Expr& x : row) {
      if (const auto* lit = x.get_if<Expr::Literal>()) {
        const std::int32_t k = filler.next();
        values.emplace_back().node.template emplace<Expr::Literal>(
            typename Filler<Source>::ValueOf{filler, k, lit->value});
      } else {
        bind::mutate_expr(values.emplace_back(x), filler);
      }
    }
  }
  if (out.on_conflict && out.on_conflict->kind == ast::OnConflict::Kind::DoUpdate) {
    for (auto& a : out.on_conflict->assignments) bind::mutate_expr(a.second, filler);
  }
  return Statement(std::move(out));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }

// Quoted texts up to this length are read without memchr and, when ASCII, without the UTF-8 check.
constexpr std::size_t kShortText = 32;

constexpr double kExactPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The shape build_shape gives the tokens of `sql`, read from the text itself, and the values of
// its literals; false when the text holds anything beyond the plainest forms (ASCII words,
// decimal integers, digits.digits decimals, quoted texts without a doubled quote, and
// , ( ) . ; = *), which then take the tokenizer. Faster than tokenizing and shaping for the
// statements the cache answers most, long literal lists.
bool scan_shape(std::string_view sql, std::string& key, std::vector<ScannedLiteral>& literals) {
  literals.clear();
  bool ok = true;
  // The key is written through a pointer into room for the longest cached shape and a token
  // past it: a long literal list writes a few bytes per token, and growing the string byte by
  // byte cost more than reading the text.
  key.resize_and_overwrite(kShapeCacheMaxShape + 8, [&](char* out, std::size_t) {
    std::size_t at = 0;
    auto fail = [&] {
      ok = false;
      return std::size_t{0};
    };
    const std::size_t n = sql.size();
    bool first = true;
    for (std::size_t i = 0; i < n;) {
      const char c = sql[i];
      if (c == ' ' || (c >= 9 && c <= 13)) {
        ++i;
        continue;
      }
      if (is_word_start(c)) {
        std::size_t end = i + 1;
        while (end < n && is_word_char(sql[end])) ++end;
        // A non-ASCII character may continue the word.
        if (end < n && static_cast<unsigned char>(sql[end]) >= 0x80) return fail();
        const std::string_view word = sql.substr(i, end - i);
        Keyword k;
        if (token::lookup_keyword(word, &k)) {
          if (first && k != Keyword::Select && k != Keyword::Insert && k != Keyword::Update &&
              k != Keyword::Delete) {
            return fail();
          }
          out[at++] = static_cast<char>(TokenKind::Keyword);
          out[at++] = static_cast<char>(k);
        } else {
          if (first) return fail();
          // A name is the only token longer than the room past the limit.
          if (at + 1 + sizeof(std::uint32_t) + word.size() > kShapeCacheMaxShape) return fail();
          out[at++] = static_cast<char>(TokenKind::Ident);
          auto len = static_cast<std::uint32_t>(word.size());
          std::memcpy(out + at, &len, sizeof len);
          at += sizeof len;
          std::memcpy(out + at, word.data(), word.size());
          at += word.size();
        }
        i = end;
      } else if (first) {
        return fail();
      } else if (is_digit(c)) {
        // The digits are summed as they are read; the sum (wrapping past 2^64) is the value only
        // for the short forms below, which never wrap.
        std::size_t end = i;
        std::uint64_t digits = 0;
        while (end < n && is_digit(sql[end])) digits = digits * 10 + (sql[end++] - '0');
        bool is_float = false;
        std::size_t after_point = 0;
        if (end + 1 < n && sql[end] == '.' && is_digit(sql[end + 1])) {
          const std::size_t point = ++end;
          while (end < n && is_digit(sql[end])) digits = digits * 10 + (sql[end++] - '0');
          after_point = end - point;
          is_float = true;
        }
        // Exponents, duration units and words or points right after a number take the
        // tokenizer.
        if (end < n && (is_word_char(sql[end]) || sql[end] == '.' ||
                        static_cast<unsigned char>(sql[end]) >= 0x80)) {
          return fail();
        }
        const char* from = sql.data() + i;
        const char* to = sql.data() + end;
        ScannedLiteral& lit = literals.emplace_back();
        lit.text_len = 0;
        if (is_float && to - from <= 16) {
          // At most 15 digits and 15 after the point: the digits and the power of ten are exact
          // doubles, and one division rounds their quotient correctly, as from_chars does.
          lit.kind = TokenKind::Float;
          lit.float_value = static_cast<double>(digits) / kExactPowersOfTen[after_point];
        } else if (is_float) {
          lit.kind = TokenKind::Float;
          auto r = std::from_chars(from, to, lit.float_value);
          if (r.ec != std::errc() || r.ptr != to) return fail();
        } else if (to - from <= 18) {
          // Eighteen digits never overflow: summed exactly as from_chars reads them.
          lit.kind = TokenKind::Int;
          lit.int_value = static_cast<std::int64_t>(digits);
        } else {
          lit.kind = TokenKind::Int;
          auto r = std::from_chars(from, to, lit.int_value);
          if (r.ec != std::errc() || r.ptr != to) return fail();
        }
        out[at++] = static_cast<char>(lit.kind);
        i = end;
      } else if (c == '\'') {
        // A short text, the usual, is read byte by byte, and needs no UTF-8 check when its bytes
        // are ASCII: the calls cost more than such a text. A longer one takes both calls.
        std::size_t close = i + 1;
        const std::size_t window = std::min(n, close + kShortText);
        unsigned char high = 0;
        while (close < window && sql[close] != '\'') {
          high |= static_cast<unsigned char>(sql[close++]);
        }
        if (close == window) {
          close = sql.find('\'', close);
          if (close == std::string_view::npos) return fail();
          high = 0x80;
        }
        if (close + 1 < n && sql[close + 1] == '\'') return fail();
        const std::string_view text = sql.substr(i + 1, close - i - 1);
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail();
        if (high >= 0x80 && !token::is_valid_utf8(text)) return fail();
        ScannedLiteral& lit = literals.emplace_back();
        lit.kind = TokenKind::Str;
        lit.text = text.data();
        lit.text_len = static_cast<std::uint32_t>(text.size());
        out[at++] = static_cast<char>(TokenKind::Str);
        i = close + 1;
      } else {
        TokenKind k;
        switch (c) {
          case ',': k = TokenKind::Comma; break;
          case '(': k = TokenKind::LParen; break;
          case ')': k = TokenKind::RParen; break;
          case '.': k = TokenKind::Dot; break;
          case ';': k = TokenKind::Semicolon; break;
          case '=': k = TokenKind::Eq; break;
          case '*': k = TokenKind::Star; break;
          default: return fail();
        }
        out[at++] = static_cast<char>(k);
        ++i;
      }
      first = false;
      if (at > kShapeCacheMaxShape) return fail();
    }
    if (first) return fail();
    out[at++] = static_cast<char>(TokenKind::Eof);
    if (at > kShapeCacheMaxShape) return fail();
    return at;
  });
  return ok;
}

struct Entry {
  enum class State : std::uint8_t { Seen, Refused, Learnt };
  State state = State::Seen;
  std::optional<Statement> tree;  // Learnt: literal nodes hold markers
  Slots slots;
};

class ShapeCache {
 public:
  PResult<Statement> parse(std::vector<Token> tokens) {
    if (!build_shape(tokens, key_, literals_)) return parse_tokens(std::move(tokens));
    auto it = map_.find(key_);
    if (it != map_.end() && it->second.state == Entry::State::Learnt) {
      ++stats_.hits;
      Statement out =
          instantiate(*it->second.tree, it->second.slots, TokenLiterals(tokens, literals_));
      if (is_checking.load(std::memory_order_relaxed)) check_hit(out, std::move(tokens));
      return out;
    }
    if (it != map_.end() && it->second.state == Entry::State::Refused) {
      return parse_tokens(std::move(tokens));
    }
    if (it == map_.end()) {
      insert(Entry{});
      return parse_tokens(std::move(tokens));
    }
    return learn(it->second, std::move(tokens));
  }

  // The answer of a learnt shape read from the text itself; none when the text is not one
  // scan_shape reads or its shape is not learnt (the caller then tokenizes and calls parse).
  std::optional<Statement> parse_learnt(std::string_view sql) {
    if (!scan_shape(sql, key_, scanned_)) return std::nullopt;
    auto it = map_.find(key_);
    if (it == map_.end() || it->second.state != Entry::State::Learnt) return std::nullopt;
    ++stats_.hits;
    Statement out = instantiate(*it->second.tree, it->second.slots, ScannedLiterals(scanned_));
    if (is_checking.load(std::memory_order_relaxed)) {
      auto tokens = token::tokenize(sql);
      if (!tokens) check_failed(out, tokens.error().to_string());
      check_hit(out, std::move(*tokens));
    }
    return out;
  }

  ShapeCacheStats stats() const {
    ShapeCacheStats s = stats_;
    s.entries = map_.size();
    return s;
  }

  void clear() {
    map_.clear();
    order_.clear();
    charged_ = 0;
  }

 private:
  // The second sight of a shape: the full parse answers; the tree from marker tokens is kept
  // when it fills back to that answer.
  PResult<Statement> learn(Entry& entry, std::vector<Token> tokens) {
    std::vector<Token> marked = tokens;
    for (std::size_t k = 0; k < literals_.size(); ++k) {
      Token& t = marked[literals_[k]];
      t = marker_token(t, static_cast<std::uint32_t>(k));
    }
    const std::vector<Token> kept = tokens;
    PResult<Statement> out = parse_tokens(std::move(tokens));
    entry.state = Entry::State::Refused;
    ++stats_.refused;
    if (!out) return out;
    PResult<Statement> tree = parse_tokens(std::move(marked));
    if (!tree) return out;
    std::optional<Slots> slots = find_slots(*tree, kept, literals_);
    if (!slots) return out;
    Statement filled = instantiate(*tree, *slots, TokenLiterals(kept, literals_));
    if (filled.debug_string() != out->debug_string()) return out;
    --stats_.refused;
    ++stats_.learnt;
    entry.state = Entry::State::Learnt;
    entry.tree = std::move(*tree);
    entry.slots = std::move(*slots);
    charged_ += key_.size() * (kShapeTreeCharge - 1);
    trim();
    return out;
  }

  static void check_hit(const Statement& hit, std::vector<Token> tokens) {
    PResult<Statement> full = parse_tokens(std::move(tokens));
    if (full && full->debug_string() == hit.debug_string()) return;
    check_failed(hit, full ? full->debug_string() : full.error().to_string());
  }

  [[noreturn]] static void check_failed(const Statement& hit, const std::string& full) {
    std::fprintf(stderr, "statement cache hit differs from the full parse:\n%s\n%s\n",
                 hit.debug_string().c_str(), full.c_str());
    std::abort();
  }

  std::size_t charge(const std::string& key, const Entry& e) const {
    return key.size() * (e.state == Entry::State::Learnt ? kShapeTreeCharge : 1) + 64;
  }

  void insert(Entry e) {
    auto [it, inserted] = map_.emplace(key_, std::move(e));
    if (!inserted) return;
    order_.push_back(&it->first);
    charged_ += charge(it->first, it->second);
    trim();
  }

  // Drops the oldest shapes until the cache is within its bounds; the newest always stays.
  void trim() {
    while (order_.size() > 1 &&
           (order_.size() > kShapeCacheEntries || charged_ > kShapeCacheBudget)) {
      auto it = map_.find(*order_.front());
      order_.pop_front();
      charged_ -= charge(it->first, it->second);
      map_.erase(it);
    }
  }

  std::unordered_map<std::string, Entry> map_;
  std::deque<const std::string*> order_;  // keys in map_, oldest first
  std::size_t charged_ = 0;
  ShapeCacheStats stats_;
  std::string key_;
  std::vector<std::uint32_t> literals_;
  std::vector<ScannedLiteral> scanned_;
};

ShapeCache& local_cache() {
  thread_local ShapeCache cache;
  return cache;
}

}  // namespace

PResult<Statement> parse_tokens_cached(std::vector<Token> tokens) {
  return local_cache().parse(std::move(tokens));
}

std::optional<Statement> parse_learnt(std::string_view sql) {
  return local_cache().parse_learnt(sql);
}

ShapeCacheStats shape_cache_stats() { return local_cache().stats(); }

void clear_shape_cache() { local_cache().clear(); }

void set_shape_cache_check(bool on) { is_checking.store(on, std::memory_order_relaxed); }

}  // namespace kvoril_sql::parser

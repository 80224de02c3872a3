#pragma once
// The token-stream interface every tokenizer, filter and consumer of tokens shares: the Token
// record, the TokenStream cursor, the owning BoxTokenStream and the static Tokenizer concept.
//
// A tokenizer owns one Token (its token buffer); each stream it creates writes into that token
// and hands out references to it, so producing a token never allocates a Token.

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace wendrix_tokenizer_api {

struct Token {
  // One wrapping increment takes a reset token to position 0.
  static constexpr std::uint64_t kResetPosition = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t offset_from = 0;  // byte offset of the first byte in the tokenized text
  std::uint64_t offset_to = 0;    // one past the last byte
  std::uint64_t position = kResetPosition;
  std::string text;  // as rewritten by the filters; may differ from the bytes between offsets
  std::uint64_t position_length = 1;

  // Back to the default state; the text keeps its capacity.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = kResetPosition;
    text.clear();
    position_length = 1;
  }

  friend bool operator==(const Token&, const Token&) = default;
};

// A non-owning reference to a callable taking a token, valid during the call it is passed to.
class TokenSink {
 public:
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, TokenSink> && std::invocable<F&, const Token&>)
      TokenSink(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, const Token& t) { (*static_cast<std::remove_reference_t<F>*>(o))(t); }) {}
  void operator()(const Token& token) const { call_(obj_, token); }

 private:
  void* obj_;
  void (*call_)(void*, const Token&);
};

class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token; false once the stream is exhausted (callers stop there).
  virtual bool advance() = 0;
  // The current token; valid after advance() returned true and until the next advance().
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;
  // The next token, or null at the end.
  virtual const Token* next() { return advance() ? &token() : nullptr; }
  // Feeds every remaining token to the sink.
  virtual void process(TokenSink sink) {
    while (advance()) sink(token());
  }
};

// An owning handle to a heap-allocated stream of any type; itself a stream.
class BoxTokenStream final : public TokenStream {
 public:
  explicit BoxTokenStream(std::unique_ptr<TokenStream> inner) : inner_(std::move(inner)) {}
  template <class S>
  requires(std::derived_from<std::remove_cvref_t<S>, TokenStream> &&
           !std::same_as<std::remove_cvref_t<S>, BoxTokenStream>) static BoxTokenStream
      from(S&& stream) {
    return BoxTokenStream(std::make_unique<std::remove_cvref_t<S>>(std::forward<S>(stream)));
  }

  bool advance() override { return inner_->advance(); }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }
  // Handed on whole, so a stream with its own loop keeps it behind the box.
  const Token* next() override { return inner_->next(); }
  void process(TokenSink sink) override { inner_->process(sink); }

 private:
  std::unique_ptr<TokenStream> inner_;
};

// The static tokenizer interface: copyable, and token_stream(text) gives a stream that borrows
// the tokenizer and the text and must outlive neither. A tokenizer has at most one live stream.
template <class T>
concept Tokenizer = std::copy_constructible<T> && std::move_constructible<T> &&
    requires(T& tokenizer, std::string_view text) {
  { tokenizer.token_stream(text) } -> std::derived_from<TokenStream>;
};

template <Tokenizer T>
using TokenStreamOf = decltype(std::declval<T&>().token_stream(std::string_view{}));

}  // namespace wendrix_tokenizer_api

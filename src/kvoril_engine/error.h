#pragma once
// EngineError: the one error type of the engine. Its display text is what clients see.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>

namespace kvoril_engine::error {

// An error of another component carried whole (the parser's, the storage engine's, an I/O
// error). The original value stays reachable through `get<E>()` so callers can inspect it; the
// display and debug texts are taken once, when the error is wrapped, so this header needs none
// of the wrapped types.
class WrappedError {
 public:
  template <class E>
  explicit WrappedError(E err)
      : display_(err.to_string()), debug_(debug_text_of(err)), type_(&typeid(E)) {
    value_ = std::make_shared<const E>(std::move(err));
  }

  WrappedError(std::string display, std::string debug, std::shared_ptr<const void> value,
               const std::type_info* type)
      : display_(std::move(display)),
        debug_(std::move(debug)),
        value_(std::move(value)),
        type_(type) {}

  const std::string& to_string() const { return display_; }
  const std::string& debug_string() const { return debug_; }

  // The wrapped value when it is of type E, else null.
  template <class E>
  const E* get() const {
    return *type_ == typeid(E) ? static_cast<const E*>(value_.get()) : nullptr;
  }

 private:
  template <class E>
  static std::string debug_text_of(const E& err) {
    if constexpr (requires { err.debug_string(); }) {
      return err.debug_string();
    } else {
      return err.to_string();
    }
  }

  std::string display_;
  std::string debug_;
  std::shared_ptr<const void> value_;  // immutable, so copies may share it
  const std::type_info* type_;
};

class EngineError {
 public:
  // Declaration order is the order of the tag values 0 to 15.
  enum class Kind : std::uint8_t {
    Parse,
    Storage,
    Io,
    TableNotFound,
    TableExists,
    IndexNotFound,
    IndexExists,
    DatabaseNotFound,
    DatabaseExists,
    Constraint,
    UniqueViolation,
    Type,
    Unsupported,
    ResourceLimit,
    Cluster,
    Timeseries,
  };

  // Kinds 0 to 2 wrap another component's error whole. E needs `to_string()`; its
  // `debug_string()` is used for the debug form when it has one.
  template <class E>
  static EngineError parse(E err) {
    return EngineError(Kind::Parse, WrappedError(std::move(err)));
  }
  template <class E>
  static EngineError storage(E err) {
    return EngineError(Kind::Storage, WrappedError(std::move(err)));
  }
  // An operating-system error of a catalog or directory operation, shown as the system's
  // message followed by " (os error N)".
  static EngineError io(std::error_code code);
  // An I/O error that carries its own text (a short read, a failed write of a whole buffer).
  static EngineError io(std::error_code code, std::string text);
  // An I/O error value of another component (such as kvoril_storage::IoError), carried whole.
  template <class E>
  requires requires(const E& e) { e.to_string(); }
  static EngineError io(E err) { return EngineError(Kind::Io, WrappedError(std::move(err))); }

  static EngineError table_not_found(std::string name) {
    return EngineError(Kind::TableNotFound, std::move(name));
  }
  static EngineError table_exists(std::string name) {
    return EngineError(Kind::TableExists, std::move(name));
  }
  static EngineError index_not_found(std::string name) {
    return EngineError(Kind::IndexNotFound, std::move(name));
  }
  static EngineError index_exists(std::string name) {
    return EngineError(Kind::IndexExists, std::move(name));
  }
  static EngineError database_not_found(std::string name) {
    return EngineError(Kind::DatabaseNotFound, std::move(name));
  }
  static EngineError database_exists(std::string name) {
    return EngineError(Kind::DatabaseExists, std::move(name));
  }
  static EngineError constraint(std::string message) {
    return EngineError(Kind::Constraint, std::move(message));
  }
  // `value` is the offending value already rendered as text; it is shown unquoted.
  static EngineError unique_violation(std::string index, std::string value);
  static EngineError type(std::string message) {
    return EngineError(Kind::Type, std::move(message));
  }
  static EngineError unsupported(std::string message) {
    return EngineError(Kind::Unsupported, std::move(message));
  }
  static EngineError resource_limit(std::string message) {
    return EngineError(Kind::ResourceLimit, std::move(message));
  }
  static EngineError cluster(std::string message) {
    return EngineError(Kind::Cluster, std::move(message));
  }
  static EngineError timeseries(std::string message) {
    return EngineError(Kind::Timeseries, std::move(message));
  }

  // The full-text layer's errors arrive as one of three shapes.
  static EngineError fts_message(std::string message) { return type(std::move(message)); }
  static EngineError fts_needs_rebuild(std::string_view message);
  static EngineError fts_engine(std::string_view message);

  Kind kind() const { return kind_; }

  // The object name of kinds 3 to 8, the index name of kind 10, the message of kinds 9 and 11
  // to 15; empty for kinds 0 to 2. Mutable so that names can be rewritten into the user's view.
  const std::string& text() const { return p_->text; }
  std::string& text() { return p_->text; }
  // The rendered value of kind 10; empty otherwise.
  const std::string& value() const { return p_->value; }

  // The wrapped error of kinds 0 to 2; null for every other kind.
  const WrappedError* source() const { return p_->wrapped ? &*p_->wrapped : nullptr; }

  EngineError(const EngineError& other)
      : kind_(other.kind_), p_(std::make_unique<Payload>(*other.p_)) {}
  EngineError(EngineError&&) noexcept = default;
  EngineError& operator=(const EngineError& other) {
    if (this != &other) {
      kind_ = other.kind_;
      p_ = std::make_unique<Payload>(*other.p_);
    }
    return *this;
  }
  EngineError& operator=(EngineError&&) noexcept = default;
  ~EngineError() = default;

  std::string to_string() const;
  std::string debug_string() const;

 private:
  // The payload lives on the heap so that results carrying an error stay small: evaluation
  // returns one per expression node, and deep trees are bounded by the stack they use.
  struct Payload {
    std::string text;
    std::string value;
    std::optional<WrappedError> wrapped;
  };

  EngineError(Kind kind, std::string text)
      : kind_(kind), p_(std::make_unique<Payload>(Payload{std::move(text), {}, std::nullopt})) {}
  EngineError(Kind kind, WrappedError wrapped)
      : kind_(kind), p_(std::make_unique<Payload>(Payload{{}, {}, std::move(wrapped)})) {}

  Kind kind_;
  std::unique_ptr<Payload> p_;
};

// The kind's name as the debug form writes it ("TableNotFound").
std::string_view kind_name(EngineError::Kind kind);

// A name between double quotes with quotes and backslashes escaped, a tab as \t, a line feed
// as \n and any other control character as \u{hex}: how names appear inside error texts.
std::string quote_name(std::string_view name);

}  // namespace kvoril_engine::error

namespace kvoril_engine {
using error::EngineError;
}  // namespace kvoril_engine

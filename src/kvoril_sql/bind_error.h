/*
 * Holds one reason why a statement could not be bound and turns it into text. Callers start from
 * the named factories, since the constructor is private; each factory sets the kind and only the
 * fields that kind uses, and to_string() picks its wording by that kind.
 */
#pragma once
// The binder's error:
//   Arity { expected, got }  "statement expects <expected> parameters, got <got>"
//   Unpreparable             "statement kind cannot be prepared"
//   Invalid(message)         the message alone

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvoril_sql::bind {

class BindError {
 public:
  enum class Kind : std::uint8_t { Arity, Unpreparable, Invalid };

  static BindError arity(std::size_t expected, std::size_t got) {
    BindError e(Kind::Arity);
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }
  static BindError unpreparable() { return BindError(Kind::Unpreparable); }
  static BindError invalid(std::string message) {
    BindError e(Kind::Invalid);
    e.message_ = std::move(message);
    return e;
  }

  Kind kind() const { return kind_; }
  std::size_t expected() const { return expected_; }
  std::size_t got() const { return got_; }
  const std::string& message() const { return message_; }

  std::string to_string() const {
    switch (kind_) {
      case Kind::Arity:
        return "statement expects " + std::to_string(expected_) + " parameters, got " +
               std::to_string(got_);
      case Kind::Unpreparable:
        return "statement kind cannot be prepared";
      case Kind::Invalid:
        return message_;
    }
    return {};
  }

  // Compares the fields a kind does not use as well, which works because the factories leave them
  // at zero or empty: two arity(1, 0) errors are equal, arity(1, 0) and arity(0, 1) are not.
  friend bool operator==(const BindError&, const BindError&) = default;

 private:
  explicit BindError(Kind k) : kind_(k) {}
  Kind kind_;
  std::size_t expected_ = 0;
  std::size_t got_ = 0;
  std::string message_;
};

}  // namespace kvoril_sql::bind

// The one error type of the agent, and the result type that carries it.
//
// Ordinary failures travel as values: an operation returns Result<T> (or
// Status for no value) holding either its value or an Error. Only unexpected
// failures throw; the guards around requests and tasks catch those.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace velk {

class Error {
 public:
  enum class Kind { kGeneric, kNoRows };

  // A plain error with the given text.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // The distinct "no rows" outcome of a store query.
  static Error NoRows() { return Error(Kind::kNoRows, "sql: no rows in result set"); }

  // "context: cause". The cause's kind is kept, so a wrapped no-rows error
  // is still recognised by IsNoRows().
  static Error Wrap(const std::string& context, const Error& cause) {
    Error e(cause.kind_, context + ": " + cause.text_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& Text() const { return text_; }
  Kind GetKind() const { return kind_; }
  bool IsNoRows() const { return kind_ == Kind::kNoRows; }
  // The wrapped error, or nullptr for an error without context.
  const Error* Cause() const { return cause_.get(); }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::kGeneric;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// Either a value of T or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::make_shared<Error>(std::move(error))) {}  // NOLINT(implicit)
  static Status Ok() { return Status(); }

  bool ok() const { return err_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::shared_ptr<const Error> err_;
};

}  // namespace velk

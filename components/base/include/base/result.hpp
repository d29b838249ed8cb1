// Result<T>: the value of an operation or the Error that says, in words, why it failed.
//
// Every fallible operation returns a Result. Errors carry a small code and a human-readable message
// that names the bad value ("sdp: m-line 2 has no ice-ufrag"); callers pass them up as they are or
// wrap them with context. Broken invariants are not errors: see named_mutex.hpp and thread.hpp.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

enum class ErrorCode {
  InvalidInput,  // the caller's or a peer's input is malformed or out of range
  NotFound,      // a named thing does not exist
  State,         // the operation is not allowed in the current state
  Io,            // a file, socket or device failed
  Timeout,       // a bounded wait expired
  Peer,          // the remote side refused or misbehaved
  Internal,      // a library or platform call failed unexpectedly
};

const char* to_string(ErrorCode code);

struct Error {
  ErrorCode code = ErrorCode::Internal;
  std::string message;

  // with_context() prefixes the message: "<context>: <message>".
  Error with_context(std::string_view context) const {
    return Error{code, std::string(context) + ": " + message};
  }
  bool operator==(const Error&) const = default;
};

inline Error invalid_input(std::string message) { return {ErrorCode::InvalidInput, std::move(message)}; }
inline Error not_found(std::string message) { return {ErrorCode::NotFound, std::move(message)}; }
inline Error state_error(std::string message) { return {ErrorCode::State, std::move(message)}; }
inline Error io_error(std::string message) { return {ErrorCode::Io, std::move(message)}; }
inline Error timeout_error(std::string message) { return {ErrorCode::Timeout, std::move(message)}; }
inline Error peer_error(std::string message) { return {ErrorCode::Peer, std::move(message)}; }
inline Error internal_error(std::string message) { return {ErrorCode::Internal, std::move(message)}; }

// Result<T, E>: E defaults to Error; a component with a richer error record (for example one that
// names a failed platform call and its code) uses its own E.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // value() and error() require ok() and !ok() respectively.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // ignore_error() marks a deliberately dropped result; say why at the call site.
  void ignore_error() const {}

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }
  void ignore_error() const {}

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace base

#define ORV_CONCAT_INNER(a, b) a##b
#define ORV_CONCAT(a, b) ORV_CONCAT_INNER(a, b)

// ORV_TRY(expr): returns the error of a failed Result from the enclosing function.
#define ORV_TRY(expr)                                          \
  do {                                                         \
    auto&& orv_try_result = (expr);                            \
    if (!orv_try_result.ok()) return std::move(orv_try_result).error(); \
  } while (0)

// ORV_ASSIGN_OR_RETURN(lhs, expr): lhs = value of expr, or return its error.
#define ORV_ASSIGN_OR_RETURN(lhs, expr) ORV_ASSIGN_OR_RETURN_IMPL(ORV_CONCAT(orv_result_, __LINE__), lhs, expr)
#define ORV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()

// The error value every package returns: a text, an optional cause kept
// inspectable (the "%w" of a wrapped error), and a kind that lets callers
// tell cancellation and a few other conditions apart without parsing text.
// Errors are immutable values; copying one shares its cause chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// What sort of failure an error is. The kinds every package meets are named
// here; a package that must tell one of its own conditions apart defines
// that kind beside its code (as the update engine does for a download that
// is not attempted again), so this header names no package's conditions.
// Kinds compare by name, which is unique by convention: "package: what".
class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }
  constexpr bool operator==(const ErrorKind&) const = default;

  static const ErrorKind kOther;
  static const ErrorKind kCancelled;  // the cancellation context was cancelled ("context canceled")
  static const ErrorKind kDeadline;   // a time limit ran out ("context deadline exceeded")

 private:
  std::string_view name_;
};
inline constexpr ErrorKind ErrorKind::kOther{"other"};
inline constexpr ErrorKind ErrorKind::kCancelled{"cancelled"};
inline constexpr ErrorKind ErrorKind::kDeadline{"deadline"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}

  // An error whose text is `prefix` + ": " + the cause's text, with the cause
  // kept for inspection.
  static Error Wrap(const std::string& prefix, Error cause) {
    Error e(prefix + ": " + cause.text_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // Same, but the wrapper carries a kind of its own (e.g. a final download
  // failure that wraps a file-system error).
  static Error Wrap(const std::string& prefix, Error cause, ErrorKind kind) {
    Error e = Wrap(prefix, std::move(cause));
    e.kind_ = kind;
    return e;
  }
  // An error with `kind` whose text is exactly the cause's text.
  static Error As(ErrorKind kind, Error cause) {
    Error e(cause.text_, kind);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  static Error Cancelled() { return Error("context canceled", ErrorKind::kCancelled); }
  static Error Deadline() { return Error("context deadline exceeded", ErrorKind::kDeadline); }

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has `kind`.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }
  bool is_cancelled() const { return Is(ErrorKind::kCancelled); }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace common

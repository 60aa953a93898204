// The error value every package returns: a text, an optional cause kept
// inspectable (the "%w" of a wrapped error), and a kind that lets callers
// tell cancellation and a few other conditions apart without parsing text.
// Errors are immutable values; copying one shares its cause chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace common {

enum class ErrorKind {
  kOther,
  kCancelled,  // the cancellation context was cancelled ("context canceled")
  kDeadline,   // a time limit ran out ("context deadline exceeded")
  kFatal,      // the download step's final failure: not attempted again
};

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
  // Same, but the wrapper carries a kind of its own (e.g. a fatal download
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

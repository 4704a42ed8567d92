#pragma once

// Errors are values in the screen-capture code: every parser returns a Result that carries an
// error text (empty on success) next to the value. On failure the value holds whatever the
// parser had filled in before the fault, which the protocol's callers sometimes still log.
//
//   auto r = NewNSNumber(bytes);
//   if (!r) return Fail<Foo>(r.err);        // or inspect r.err
//   use(r.value);
//
// Callers that add context to an error build a new text; nothing is thrown.

#include <string>
#include <utility>

namespace screencapture::common {

// An error text; empty means success. Used alone where an operation yields no value.
using Error = std::string;

template <class T>
struct Result {
  Error err;  // empty on success
  T value{};  // the parsed value, or what was read before the fault

  bool ok() const noexcept { return err.empty(); }
  explicit operator bool() const noexcept { return ok(); }
};

template <class T>
Result<T> Ok(T value) {
  return Result<T>{Error{}, std::move(value)};
}

// A failure that keeps a partial value (default-constructed when none is given).
template <class T>
Result<T> Fail(Error err, T partial = T{}) {
  return Result<T>{std::move(err), std::move(partial)};
}

}  // namespace screencapture::common

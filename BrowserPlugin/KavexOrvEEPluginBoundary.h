#pragma once
// The one wall between the browser and our code: every entry point and class operation runs its body
// through here, so an exception never unwinds into the browser. It becomes the call's ordinary failure
// result and one system-log line naming the operation.

#include <exception>
#include <type_traits>

namespace kavex_boundary {

void reportEscapedException(const char* operation, const char* reason) noexcept;

}  // namespace kavex_boundary

template <class Body, class Result = std::invoke_result_t<Body>>
requires(!std::is_void_v<Result>) Result atBrowserBoundary(const char* operation, Result failure, Body&& body)
noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    kavex_boundary::reportEscapedException(operation, e.what());
  } catch (...) {
    kavex_boundary::reportEscapedException(operation, "an exception of an unknown kind");
  }
  return failure;
}

template <class Body>
requires std::is_void_v<std::invoke_result_t<Body>>
void atBrowserBoundary(const char* operation, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    kavex_boundary::reportEscapedException(operation, e.what());
  } catch (...) {
    kavex_boundary::reportEscapedException(operation, "an exception of an unknown kind");
  }
}

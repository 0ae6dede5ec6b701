// Template part of paths.hpp.
#pragma once

#include <exception>
#include <type_traits>

#include "base/async/runtime.hpp"

namespace j8::daemon::files {

// Awaits the job on the blocking pool and returns its result, with a separate branch for void. An
// ApiError passes through unchanged; anything else is held until the handler ends, then thrown as
// an internal ApiError carrying its error chain.
template <class F>
auto blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      co_await async::run_blocking(std::move(fn));
      co_return;
    } catch (const ApiError&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
  } else {
    try {
      R r = co_await async::run_blocking(std::move(fn));
      co_return r;
    } catch (const ApiError&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  throw ApiError::internal(error_chain(failure));
}

}  // namespace j8::daemon::files

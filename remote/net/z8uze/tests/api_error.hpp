// The ApiError that a call throws, for tests that compare its kind or text.
#pragma once

#include <gtest/gtest.h>

#include "base/error/error.hpp"

namespace j8::testing {

template <class F>
ApiError api_error(F&& f) {
  try {
    f();
  } catch (const ApiError& e) {
    return e;
  }
  ADD_FAILURE() << "no ApiError";
  return ApiError::internal("none");
}

}  // namespace j8::testing

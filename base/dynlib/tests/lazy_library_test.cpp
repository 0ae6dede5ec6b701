#include "base/dynlib/lazy_library.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/error/error.hpp"

namespace {

using j8::dynlib::lazy_symbol;

// A library found on first use answers its own functions; a library or a
// function that is not there fails with the name of the library.
TEST(LazyLibrary, LoadsOnFirstUseAndNamesWhatIsMissing) {
  using Version = const char*();
  auto* version = j8::dynlib::lazy_function<Version>("libz.so.1", "zlibVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");
  EXPECT_EQ(lazy_symbol("libz.so.1", "zlibVersion"), reinterpret_cast<void*>(version));

  struct Case {
    const char* soname;
    const char* symbol;
    std::string message_start;
  } cases[] = {
      {"libj8-no-such-library.so.0", "f", "cannot load libj8-no-such-library.so.0: "},
      {"libz.so.1", "j8_no_such_function", "cannot load libz.so.1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname + std::string(" ") + c.symbol);
    try {
      lazy_symbol(c.soname, c.symbol);
      ADD_FAILURE() << "no failure";
    } catch (const j8::Error& e) {
      std::string m = e.what();
      EXPECT_EQ(m.substr(0, c.message_start.size()), c.message_start) << m;
      EXPECT_GT(m.size(), c.message_start.size()) << "the loader's reason is kept";
    }
  }
}

}  // namespace

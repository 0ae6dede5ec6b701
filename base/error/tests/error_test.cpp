#include "base/error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

using j8::ApiError;
using j8::ApiErrorKind;

namespace {

struct KindCase {
  ApiErrorKind kind;
  unsigned status;
  const char* code;
};

TEST(ApiError, EveryKindHasItsStatusAndCode) {
  const KindCase cases[] = {
      {ApiErrorKind::BadRequest, 400, "bad_request"},
      {ApiErrorKind::Forbidden, 403, "forbidden"},
      {ApiErrorKind::ApprovalDenied, 403, "approval_denied"},
      {ApiErrorKind::ApprovalTimeout, 403, "approval_timeout"},
      {ApiErrorKind::Locked, 423, "locked"},
      {ApiErrorKind::RelayOnly, 409, "relay_only"},
      {ApiErrorKind::ConnectBulk, 409, "connect_bulk"},
      {ApiErrorKind::Conflict, 409, "conflict"},
      {ApiErrorKind::Busy, 429, "busy"},
      {ApiErrorKind::NotFound, 404, "not_found"},
      {ApiErrorKind::Unsupported, 501, "unsupported"},
      {ApiErrorKind::RangeNotSatisfiable, 416, "bad_request"},
      {ApiErrorKind::Internal, 500, "internal"},
      {ApiErrorKind::Unavailable, 503, "unavailable"},
      {ApiErrorKind::PermissionRequired, 403, "permission_required"},
      {ApiErrorKind::PresenceRequired, 403, "presence_required"},
      {ApiErrorKind::BadRequestWithDetails, 400, "bad_request"},
  };
  for (const auto& c : cases) {
    ApiError e(c.kind, "m");
    EXPECT_EQ(e.status(), c.status) << c.code;
    EXPECT_EQ(e.code(), c.code);
  }
}

TEST(ApiError, BodiesKeepMemberOrder) {
  struct Case {
    ApiError err;
    const char* body;
  };
  const Case cases[] = {
      {ApiError::not_found("gone"), R"({"error":"not_found","message":"gone"})"},
      {ApiError::permission_required("need it", "Settings > X"),
       R"({"error":"permission_required","message":"need it","pane":"Settings > X"})"},
      {ApiError::bad_request_with_details("bad", boost::json::parse(R"({"field":"a","allowed":[1,2]})")),
       R"({"error":"bad_request","message":"bad","field":"a","allowed":[1,2]})"},
      {ApiError::bad_request_with_details("bad", boost::json::parse(R"({"message":"other"})")),
       R"({"error":"bad_request","message":"other"})"},
      {ApiError::bad_request_with_details("bad", boost::json::parse(R"([1])")),
       R"({"error":"bad_request","message":"bad"})"},
      {ApiError::bad_request_with_details("bad", boost::json::value("s")),
       R"({"error":"bad_request","message":"bad"})"},
      {ApiError::range_not_satisfiable(1024),
       R"j({"error":"bad_request","message":"range not satisfiable (size 1024)"})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(boost::json::serialize(c.err.body()), c.body);
}

TEST(ApiError, RangeAndAuditTexts) {
  auto r = ApiError::range_not_satisfiable(0);
  EXPECT_EQ(r.display(), "range not satisfiable (size 0)");
  EXPECT_EQ(r.content_range(), "bytes */0");
  EXPECT_EQ(r.audit_text(), "bad_request: range not satisfiable (size 0)");
  EXPECT_EQ(ApiError::forbidden("no").audit_text(), "forbidden: no");
  EXPECT_FALSE(ApiError::forbidden("no").content_range().has_value());
  // A secret in the answer stays out of the audit record.
  auto withheld = ApiError::forbidden("type 1234").with_audit_message("type the code");
  EXPECT_EQ(withheld.audit_text(), "forbidden: type the code");
  EXPECT_EQ(boost::json::serialize(withheld.body()), R"({"error":"forbidden","message":"type 1234"})");
}

TEST(ApiError, IoErrorsMapOntoKinds) {
  struct Case {
    int err;
    ApiErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, ApiErrorKind::NotFound},     {EACCES, ApiErrorKind::Forbidden},
      {EPERM, ApiErrorKind::Forbidden},     {EEXIST, ApiErrorKind::BadRequest},
      {ENOTDIR, ApiErrorKind::BadRequest},  {EISDIR, ApiErrorKind::BadRequest},
      {EINVAL, ApiErrorKind::BadRequest},   {ENAMETOOLONG, ApiErrorKind::BadRequest},
      {ELOOP, ApiErrorKind::BadRequest},    {ETIMEDOUT, ApiErrorKind::Internal},
      {EPIPE, ApiErrorKind::Internal},      {ENOSPC, ApiErrorKind::Internal},
  };
  for (const auto& c : cases) {
    auto e = j8::io_error_to_api_error("stat", std::error_code(c.err, std::generic_category()));
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    EXPECT_EQ(e.display().rfind("stat: ", 0), 0u);
  }
  auto e = j8::io_error_to_api_error("stat", std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(e.display(), "stat: No such file or directory (os error 2)");
}

TEST(Error, ChainsAndReports) {
  std::exception_ptr caught;
  try {
    try {
      try {
        throw j8::Error("disk full");
      } catch (...) {
        j8::throw_with_context("writing policy.json");
      }
    } catch (...) {
      j8::throw_with_context("releasing the kill switch");
    }
  } catch (...) {
    caught = std::current_exception();
  }
  EXPECT_EQ(j8::error_chain(caught), "releasing the kill switch: writing policy.json: disk full");

  EXPECT_EQ(j8::failure_report({"only"}), "Error: only\n");
  EXPECT_EQ(j8::failure_report({"outer", "cause\nsecond line"}),
            "Error: outer\n\nCaused by:\n    cause\n    second line\n");
  EXPECT_EQ(j8::failure_report({"outer", "a", "b\nc", "d"}),
            "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       c\n    2: d\n");
}

// Boost's own texts name the error's category, number and the Boost
// header it came from; people see the system's words.
TEST(Error, BoostSystemErrorsReadAsTheSystemsWords) {
  static constexpr boost::source_location here = BOOST_CURRENT_LOCATION;
  const boost::system::error_code located(EADDRINUSE, boost::system::system_category(), &here);
  const boost::system::error_code plain(ECONNREFUSED, boost::system::system_category());
  const std::string in_use = located.message(), refused = plain.message();
  struct Case {
    boost::system::system_error error;
    std::string text;
  } cases[] = {
      {{located, "bind"}, "bind: " + in_use},
      {boost::system::system_error(located), in_use},
      {{plain, "connect"}, "connect: " + refused},
      {{located, std::string("a prefix [system:98]")}, "a prefix [system:98]: " + in_use},
  };
  for (const auto& c : cases) {
    ASSERT_NE(std::string(c.error.what()), c.text);  // Boost's own text has more
    std::exception_ptr caught;
    try {
      try {
        throw c.error;
      } catch (...) {
        j8::throw_with_context("binding 127.0.0.1:7313");
      }
    } catch (...) {
      caught = std::current_exception();
    }
    EXPECT_EQ(j8::error_chain(caught), "binding 127.0.0.1:7313: " + c.text);
  }
}

TEST(Error, WithContextWrapsAnyException) {
  try {
    j8::with_context("loading", [] { return std::stoi("x"); });
    FAIL();
  } catch (const j8::Error& e) {
    auto m = j8::error_messages(e);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "loading");
  }
}

}  // namespace

// Failures as HTTP answers: the JSON error body of ApiError, and the plain
// text answers of the framework's own readings; and a written JSON answer
// with its audit note.
#pragma once

#include <string>

#include "base/error/error.hpp"
#include "base/http/message.hpp"

namespace j8::http {

// Status and compact JSON body of the error, content-range for 416, and an
// AuditNote "<code>: <message>" for the request gate.
Response error_response(const ApiError& e);

// "text/plain; charset=utf-8" answers.
Response plain_text(unsigned status, std::string text);

// A JSON answer already written, with the AuditNote for the request gate.
Response noted_json(unsigned status, std::string body, std::string note);

// What a handler's escaping exception becomes: ApiError as itself, anything
// else as `internal` with its chain of causes.
Response response_for_exception(std::exception_ptr e);

}  // namespace j8::http

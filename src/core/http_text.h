#pragma once
// Header names and status texts in the canonical forms clients expect.

#include <string>
#include <string_view>

namespace vantrel {

// "content-type" -> "Content-Type"; names with bytes outside the token set are
// returned unchanged (as Go's CanonicalMIMEHeaderKey does).
std::string CanonicalHeaderKey(std::string_view name);

// Standard reason phrase, or "" for codes without one.
std::string_view StatusText(int code);

}  // namespace vantrel

#pragma once

#include <string>

namespace Plexo {

// The form field that carries the session's nonce.
extern const char* const SESSION_NONCE_FIELD;

// The text as a single-quoted script string argument of a "javascript:"
// link inside a double-quoted attribute: a backslash before every backslash
// and single quote, line breaks as "\n" and "\r", "%" as "%25" (the link is
// percent-decoded before it runs), then HTML-escaped.
std::string EscapeForScriptAttribute(const std::string& text);

// The address of a method page: "%1/?moid=%2&amp;method=%3", with
// "&amp;pandl=1" in Pandl-name mode; the identifier is percent-encoded.
std::string MethodPageAddress(const std::string& basePath, const std::string& id, const std::string& methodName,
                              bool pandlMode);

} // namespace Plexo

#pragma once

// The C library's fatal-error entry, as this tool supplies it: "Panic: " and the formatted
// message on standard error, then exit status 1.
[[noreturn]] void Panic(const char* format, ...) __attribute__((format(printf, 1, 2)));

#pragma once

#include <cstdarg>

// The C library's single way out for broken invariants. Every fatal check of lib/ ends in
// Panic(). At start-up the framework installs its panic path with Panic_SetHandler; until then
// Panic writes the formatted message to stderr and aborts.
//
// A handler receives the format and the argument list untouched (it formats them itself, for
// example with Str_Vsnprintf) and must not return; if it does, Panic aborts.

using PanicHandler = void (*)(const char* format, va_list args);

// Installs the handler (null restores the built-in stderr-and-abort path).
void Panic_SetHandler(PanicHandler handler);
PanicHandler Panic_GetHandler();

// Marks the lock library as panicking (rank checks off), then hands the message to the handler.
// Formats follow the dialect of Str_Snprintf.
[[noreturn]] void Panic(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Panic_V(const char* format, va_list args);

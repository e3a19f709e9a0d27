#pragma once

#include <functional>

namespace Lattix {
namespace System {

// Per-thread set-up and clean-up that the pool runs when a thread joins or leaves it.
// Registering is allowed only before the application is initialised.
void RegisterThreadHooks(std::function<void()> onStart, std::function<void()> onExit);
// Registration order.
void RunThreadStartHooks();
// Reverse registration order.
void RunThreadExitHooks();

// The C library's log bridge forwards messages only while this answers true.
bool IsLibraryLoggingEnabled();

} // namespace System
} // namespace Lattix

#pragma once

#include <atomic>

namespace Lattix {
namespace Service {

// Process-wide switches of the application's exit paths; written by Init
// before other threads run.
struct AppExitState {
   std::atomic<bool> shutdownStarted{false};
   bool alertOnMissingQuickExit = true;
   bool quickExitInAtExit = true;
};

AppExitState& GetAppExitState();

} // namespace Service
} // namespace Lattix

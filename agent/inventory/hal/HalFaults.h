#pragma once

#include <string>

namespace OvoInvtHost {

// The text of the faults the layer raises while no host agent is connected.
constexpr const char* kNotConnectedText = "Not connected to kelpd";

// Plexo::Fault::HostNotReachable, with the text as the fault's message.
[[noreturn]] void ThrowHostNotReachable(const std::string& message = kNotConnectedText);
// Plexo::Fault::HostCommunication: a host-agent object the call needs is missing.
[[noreturn]] void ThrowHostCommunication(const std::string& message);

} // namespace OvoInvtHost

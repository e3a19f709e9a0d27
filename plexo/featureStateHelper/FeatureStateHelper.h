#pragma once

#include <string>

namespace Plexo {

// The state of a compiled-in feature switch; an unknown name is off. Every
// answer is cached and logged on "PLEXO-FSS".
bool IsFeatureEnabled(const std::string& name);

// Initialises the library's switch table and installs IsFeatureEnabled as the
// type system's default feature-state query; runs at static initialisation,
// a second run is fatal.
void InstallFeatureStateHelper();

} // namespace Plexo

#pragma once

// The policies' stand-in in the harness program: the isolation response's
// place on the bus. Each IsolationChange is journalled as "IsolationChange
// isolated=<0|1>" on the publishing thread.
namespace OvoStandin {

// Registers the listener; later calls do nothing.
void StartStandinPolicies();

} // namespace OvoStandin

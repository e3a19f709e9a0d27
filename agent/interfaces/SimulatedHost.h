#pragma once

// Set by early initialisation when the simulator marker file exists.
bool OvoIsSimulatedHost();

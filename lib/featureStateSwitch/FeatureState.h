#pragma once

#include <cstdint>

// Named boolean features compiled into the program: 1 enabled, 0 disabled. The table is
// constant; nothing changes a state at run time.

// One-time initialisation; a caller that arrives while another initialises waits for it.
void FeatureState_Init();

// The feature's state byte, or null for an unknown name (case-sensitive).
const uint8_t* FeatureState_Lookup(const char* name);

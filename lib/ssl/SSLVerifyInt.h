#pragma once

#include <cstdint>

#include "lib/ssl/SSLVerify.h"

// Adds a problem to the record's text (never beyond 511 characters) and its bits to the flags.
void SSLVerifyRecordProblem(SSLVerifyState* state, const char* message, uint64_t bits);

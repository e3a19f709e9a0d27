#pragma once

#include <string>

#include "lattix/main/Session.h"

namespace Plexo {

// The session's nonce, the token every form of the object browser carries
// back: random, made on first use and kept in the session for its life.
// InvalidStateException once the session has been invalidated.
std::string GetSessionNonce(Lattix::Session* session);

} // namespace Plexo

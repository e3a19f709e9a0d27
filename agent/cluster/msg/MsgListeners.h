#pragma once

#include <cstdint>

#include "agent/interfaces/MsgConnection.h"

namespace MsgLib {

// The registered listener of a type below 100 (empty when none); read without a lock.
const MsgTypeListener& GetMsgTypeListener(uint32_t type);

} // namespace MsgLib

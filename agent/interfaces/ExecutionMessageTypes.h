#pragma once

#include <cstdint>

namespace Ivex {
namespace Execution {

// The peer messages of failover execution and remediation: the header, the
// text's length (uint32, host order) and the text (framing of
// Notifications::MakeStateChangeMsg / ReadStateChangeMsgText).
enum ExecutionMessageType : int32_t {
   OVO_EXECUTION_MSG = 12,
   OVO_EXECUTION_UPDATE_MSG = 13,
   OVO_TERMINATE_VM_MSG = 33,
   OVO_TERMINATE_VM_UPDATE_MSG = 34,
   OVO_DETECT_VM_LOCK_OWNER_MSG = 35,
   OVO_DETECT_VM_LOCK_OWNER_UPDATE_MSG = 36,
};

} // namespace Execution
} // namespace Ivex

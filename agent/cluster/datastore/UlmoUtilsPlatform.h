#pragma once

#include <cstdint>

// The entry points of the platform libraries as the agent calls them. A
// status of 0 is success; any other is turned into an errno by the kernel
// library's own mapper.
extern "C" {

typedef uint32_t ZukuserStatus;

// The kernel's user library.
ZukuserStatus ZukuserULMO_GetHostUUID(uint8_t* uuid);
ZukuserStatus ZukuserULMO_GetMacAddr(const uint8_t* uuid, uint8_t* mac);
ZukuserStatus ZukuserULMO_GetHostInfo(const uint8_t* uuid, void* info);
// The hosts active on a volume; each record has the heartbeat slot's layout
// and stays valid until the next call on the iterator.
ZukuserStatus ZukuserULMO_ActiveHostIterBegin(const char* volumeId, void** iterator);
ZukuserStatus ZukuserULMO_ActiveHostIterNext(void* iterator, const uint8_t** record);
void ZukuserULMO_ActiveHostIterEnd(void* iterator);
// errno stays 0 when the status has none.
void ZukuserStatus_CodeToErrno(ZukuserStatus status, int* errnoValue);
void ZukuserStatus_CodeToString(ZukuserStatus status, char* text, int flags);

// The cluster file system's library: the lock of a file. The description is
// allocated with malloc and freed by the caller.
int32_t ZukfsLib_DumpFS(const char* path, uint8_t** description, uint32_t* descriptionLength, uint32_t* lockCount,
                        uint32_t* flags);
}

namespace Ivex {
namespace Cluster {

// The text buffer ZukuserStatus_CodeToString fills.
constexpr int kZukuserStatusTextLength = 100;

} // namespace Cluster
} // namespace Ivex

// A stand-in for the cluster file system's library: the lock description of
// any path is the one the test set.
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/cluster/datastore/UlmoUtilsPlatform.h"
#include "tests/agent/cluster/datastore/fakeulmo/FakeUlmoLayout.h"

namespace {

constexpr size_t kDescriptionLength = 56;
constexpr size_t kLockModePosition = 36;
constexpr size_t kOwnerUuidPosition = 40;

struct State {
   int32_t status = 0;
   uint32_t mode = 0;
   uint8_t ownerUuid[16] = {};
   std::string lastPath;
   int calls = 0;
};

State& GetState()
{
   // Made on first use and kept for the whole process, so a lock set by one test stays until the
   // next FakeZukfs_SetLock.
   static State state;
   return state;
}

} // namespace

extern "C" {

// The test's controls.
void FakeZukfs_SetLock(int32_t status, uint32_t mode, const uint8_t* ownerUuid)
{
   GetState().status = status;
   GetState().mode = mode;
   std::memcpy(GetState().ownerUuid, ownerUuid, sizeof GetState().ownerUuid);
}
const char* FakeZukfs_LastPath() { return GetState().lastPath.c_str(); }
int FakeZukfs_Calls() { return GetState().calls; }

int32_t ZukfsLib_DumpFS(const char* path, uint8_t** description, uint32_t* descriptionLength, uint32_t* lockCount,
                        uint32_t* flags)
{
   State& state = GetState();
   // Counted and recorded before the status check, so that failing calls show up in the controls
   // too.
   ++state.calls;
   state.lastPath = path;
   if (state.status != 0) {
      // On failure none of the four outputs is written.
      return state.status;
   }
   // calloc leaves all bytes but the mode and the owner zero. No pointer to the buffer is kept
   // here, so the caller owns it and releases it with free.
   uint8_t* made = static_cast<uint8_t*>(std::calloc(1, kDescriptionLength));
   FakeUlmo::PutLittleEndian<uint32_t>(made + kLockModePosition, state.mode);
   std::memcpy(made + kOwnerUuidPosition, state.ownerUuid, sizeof state.ownerUuid);
   *description = made;
   *descriptionLength = kDescriptionLength;
   *lockCount = 1;
   *flags = 0;
   return 0;
}
}

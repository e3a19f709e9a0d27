#include "common/YoxTls.h"

#include "lattix/main/Panic.h"
#include "lattix/posix/ThreadId.h"
#include "lib/misc/Random.h"

namespace {

thread_local YoxTls* current = nullptr;

} // namespace

YoxTls* YoxTls::Get()
{
   LATTIX_ASSERT(current != nullptr);
   return current;
}

YoxTls* YoxTls::Find()
{
   return current;
}

void YoxTls::OnThreadStart()
{
   LATTIX_ASSERT(current == nullptr);
   YoxTls* record = new YoxTls;
   // The state's address is the stream, so threads seeded alike still differ.
   record->randomState = static_cast<uint64_t>(Lattix::System::GetCurrentThreadId());
   PCG32_NextSelfStream(&record->randomState);
   PCG32_NextSelfStream(&record->randomState);
   current = record;
}

void YoxTls::OnThreadExit()
{
   LATTIX_ASSERT(current != nullptr);
   YoxTls* record = current;
   current = nullptr;
   delete record;
}

uint32_t YoxTls::NextRandom()
{
   return PCG32_NextSelfStream(&Get()->randomState);
}

// The peer transport's frame reader over arbitrary bytes arriving in reads of arbitrary sizes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/cluster/msg/MsgFrameReader.h"
#include "agent/cluster/msg/MsgLog.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "tests/fuzz/FuzzReach.h"

namespace {

// The first bytes choose the sizes of the reads; the rest is the stream.
constexpr size_t kReadSizes = 4;

bool Setup()
{
   Lattix::SetStaticInitCompleted();
   MsgLib::GetLogger()->level = Lattix::Service::LOG_NONE;
   return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"MsgFrameReader::Received"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   static bool ready = Setup();
   (void)ready;
   if (size < kReadSizes) {
      return 0;
   }
   size_t reads[kReadSizes];
   for (size_t i = 0; i < kReadSizes; ++i) {
      reads[i] = 1 + static_cast<size_t>(data[i]) * 40;
   }
   const char* stream = reinterpret_cast<const char*>(data) + kReadSizes;
   const size_t length = size - kReadSizes;

   MsgLib::MsgFrameReader reader;
   size_t dispatchedUpTo = 0;
   auto dispatch = [&](const Lattix::Ref<MsgLib::Msg>& message) {
      // Every message is exactly the next bytes of the stream, within the limits.
      int32_t total = message->GetLength();
      if (total < MsgLib::kMinMsgLength || total > MsgLib::kMaxMsgLength ||
          dispatchedUpTo + static_cast<size_t>(total) > length ||
          memcmp(message->GetBuffer(), stream + dispatchedUpTo, static_cast<size_t>(total)) != 0) {
         abort();
      }
      dispatchedUpTo += static_cast<size_t>(total);
      return true;
   };
   size_t at = 0;
   try {
      for (size_t read = 0; at < length; ++read) {
         size_t free = static_cast<size_t>(reader.FreeLength());
         if (free == 0 || reader.GetReadPos() > reader.GetReadLimit()) {
            abort();
         }
         size_t count = std::min({reads[read % kReadSizes], length - at, free});
         memcpy(reader.FreeSpace(), stream + at, count);
         at += count;
         if (!reader.Received(static_cast<int32_t>(count), dispatch)) {
            abort();
         }
      }
   } catch (const Lattix::NotSupportedException&) {
      // A bad header ends the connection; what came before it was delivered.
   }
   return 0;
}

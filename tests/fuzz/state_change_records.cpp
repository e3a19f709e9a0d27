// Feeds arbitrary texts to the readers of the five host-layer state-change
// records (VM, heartbeat, application, datastore, host: message types 7 to
// 11) and checks that a text either is refused or reads into a record whose
// written form reads back into the very same text; the VM record's log line
// is made too.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/common/OvoUtil.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzReach.h"

namespace {

using Lattix::Ref;

void StartOnce()
{
   static bool started = [] {
      OvoFuzz::StartApp("state-change-records-fuzz");
      return true;
   }();
   (void)started;
}

// Written again, a read record must give a text that reads into a record
// written the same way.
template <class Record>
void CheckReader(const std::string& text)
{
   Ref<Record> read;
   if (!Record::Create(text, read)) {
      return;
   }
   std::string written;
   read->Serialize(written);
   Ref<Record> again;
   if (!Record::Create(written, again)) {
      abort();
   }
   std::string rewritten;
   again->Serialize(rewritten);
   if (rewritten != written) {
      abort();
   }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"VmStateChange::Create", "VmHeartbeatStateChange::Create", "VmAppStateChange::Create",
                        "DsStateChange::Create", "HostStateChange::Create"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   StartOnce();
   const std::string text(reinterpret_cast<const char*>(data), size);
   CheckReader<Ivex::Notifications::VmStateChange>(text);
   CheckReader<Ivex::Notifications::VmHeartbeatStateChange>(text);
   CheckReader<Ivex::Notifications::VmAppStateChange>(text);
   CheckReader<Ivex::Notifications::DsStateChange>(text);
   CheckReader<Ivex::Notifications::HostStateChange>(text);

   Ref<Ivex::Notifications::VmStateChange> vm;
   if (Ivex::Notifications::VmStateChange::Create(text, vm)) {
      if (vm->id.size() > static_cast<size_t>(Ivex::kMaxStringLength) ||
          vm->moId.size() > static_cast<size_t>(Ivex::kMaxStringLength)) {
         abort();
      }
      const std::string line = vm->ToString();
      if (line.compare(0, 3, "id=") != 0) {
         abort();
      }
   }
   return 0;
}

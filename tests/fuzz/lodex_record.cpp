// Feeds arbitrary texts to the reader of Lodex protection records and checks
// that a record it accepts writes a text that reads back to the same record,
// and that the header reader accepts whatever the full reader accepts.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzReach.h"

namespace {

using Ivex::Cluster::ClusterDatastore;
using Rec = ClusterDatastore::LodexVmProtectionRec;

// A new record field belongs in this list: if the writer dropped it, both written texts would
// still agree, and only this comparison could tell.
bool SameRecord(const Rec& a, const Rec& b)
{
   return a.version == b.version && a.faultDomainId == b.faultDomainId &&
          a.protectionListVersion == b.protectionListVersion && a.memReservation == b.memReservation &&
          a.cpuReservation == b.cpuReservation && a.staticMemOverhead == b.staticMemOverhead &&
          a.vmFdId == b.vmFdId && a.stmVMFailoverPreferredHostId == b.stmVMFailoverPreferredHostId &&
          a.stmStartTimeUSecs == b.stmStartTimeUSecs && a.agentVmType == b.agentVmType &&
          a.pmemFailoverEnabled == b.pmemFailoverEnabled;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"DeserializeLodexProtectionRecord"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   // Runs on the first input only; later inputs reuse the started app.
   static bool started = [] {
      OvoFuzz::StartApp("lodex-record-fuzz");
      return true;
   }();
   (void)started;
   // The explicit size keeps zero bytes inside the input as part of the text.
   const std::string text(reinterpret_cast<const char*>(data), size);
   Lattix::Ref<Rec> rec(new Rec);
   if (!Ivex::Cluster::DeserializeLodexProtectionRecord(*rec, text)) {
      return 0;
   }
   // An accepted record holds -1, 0 or 1 here; a 2 that got through the reader aborts.
   if (rec->pmemFailoverEnabled < -1 || rec->pmemFailoverEnabled > 1) {
      abort();
   }
   // A fresh record, so that the values compared come from the header reader and not from the full
   // read above.
   Lattix::Ref<Rec> header(new Rec);
   if (!Ivex::Cluster::DeserializeLodexRecordHeader(*header, text) || header->version != rec->version ||
       header->faultDomainId != rec->faultDomainId) {
      abort();
   }
   const std::string written = Ivex::Cluster::SerializeLodexProtectionRecord(*rec);
   Lattix::Ref<Rec> back(new Rec);
   // Written text is compared with its own rewrite, not with the input, so the reader may accept
   // several spellings of one record. The fields are compared only once the second read succeeded.
   if (!Ivex::Cluster::DeserializeLodexProtectionRecord(*back, written) || !SameRecord(*rec, *back) ||
       Ivex::Cluster::SerializeLodexProtectionRecord(*back) != written) {
      abort();
   }
   return 0;
}

/*
 * Wraps zlib's one-shot calls, fills in default storage-failure responses and builds or names a
 * few HA data objects. The functions are independent and share only the constants at the top.
 * Those that take a Ref change the caller's object in place or put a new one into the Ref.
 */
#include "common/YoxQavHelpers.h"

#include <zlib.h>

#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/Type.h"

namespace YoxQav {

namespace {

using Settings = Zeb::Cluster::VmComponentProtectionSettings;

const char kDisabled[] = "disabled";
const char kWarning[] = "warning";
const char kApdDefault[] = "restartConservative";
const char kPdlDefault[] = "restartAggressive";
const char kApdClearedDefault[] = "none";
const int32_t kApdTerminateDelaySec = 180;

// An unset or disabled response takes the default; one already chosen only warns.
const char* WarningOnlyResponse(bool set, const Settings& settings,
                                const std::string& (Settings::*get)() const, const char* unsetDefault)
{
   // The set flag is tested first, so what the getter returns for an unset field never counts as a
   // choice. For APD, "disabled" becomes "restartConservative", while "restartAggressive" becomes
   // "warning".
   if (!set || (settings.*get)() == kDisabled) {
      return unsetDefault;
   }
   return kWarning;
}

} // namespace

int Compress(void* dest, uint32_t& destLength, const void* source, uint32_t sourceLength)
{
   LATTIX_ASSERT(dest != nullptr);
   LATTIX_ASSERT(source != nullptr);
   // zlib wants a uLongf, which can be wider than uint32_t, so its address cannot simply be that
   // of destLength.
   uLongf length = destLength;
   int status = compress(static_cast<Bytef*>(dest), &length, static_cast<const Bytef*>(source), sourceLength);
   // Written back whatever the status is, so callers must look at the status before they rely on
   // the length.
   destLength = static_cast<uint32_t>(length);
   return status;
}

int Uncompress(void* dest, uint32_t& destLength, const void* source, uint32_t sourceLength)
{
   LATTIX_ASSERT(dest != nullptr);
   LATTIX_ASSERT(source != nullptr);
   // Holds the room in dest; the data does not tell the caller its unpacked size beforehand, and
   // too small a buffer ends in an error status.
   uLongf length = destLength;
   int status = uncompress(static_cast<Bytef*>(dest), &length, static_cast<const Bytef*>(source), sourceLength);
   destLength = static_cast<uint32_t>(length);
   return status;
}

void ApplyDefaultDaktSettings(bool warningOnly, Lattix::Ref<Zeb::Cluster::VmComponentProtectionSettings>& settings)
{
   if (warningOnly) {
      LATTIX_ASSERT(!settings.IsNull());
      // Applying this branch twice is not the same as once: an unset response gets its default the
      // first time, counts as chosen the second time and becomes "warning".
      settings->SetVmStorageProtectionForAPD(WarningOnlyResponse(settings->IsSetVmStorageProtectionForAPD(), *settings,
                                                                 &Settings::GetVmStorageProtectionForAPD, kApdDefault));
      settings->SetVmStorageProtectionForPDL(WarningOnlyResponse(settings->IsSetVmStorageProtectionForPDL(), *settings,
                                                                 &Settings::GetVmStorageProtectionForPDL, kPdlDefault));
      // Takes the same value in both modes, whatever was set before.
      settings->SetVmReactionOnAPDCleared(kApdClearedDefault);
      return;
   }
   if (settings.IsNull()) {
      // The new object goes into the caller's Ref, so the caller sees it after the return.
      settings = Zeb::Cluster::VmComponentProtectionSettings::Create();
   }
   // Unlike the warning-only branch, this overwrites responses that were already chosen.
   settings->SetVmStorageProtectionForAPD(kApdDefault);
   settings->SetVmStorageProtectionForPDL(kPdlDefault);
   settings->SetVmReactionOnAPDCleared(kApdClearedDefault);
   settings->SetVmTerminateDelayForAPDSec(kApdTerminateDelaySec);
   settings->SetEnableAPDTimeoutForHosts(true);
}

} // namespace YoxQav

namespace Ivex {

void MakeEmptyVmMetadata(Lattix::Ref<Ivex::VirtualMachineMetadata>& metadata)
{
   Lattix::Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   // Empty arrays are set in place of leaving the fields unset, so the lists exist from the start.
   dictionary->SetHosts(Ivex::DictionaryEntry::CreateArray());
   dictionary->SetVms(Ivex::DictionaryEntry::CreateArray());
   Lattix::Ref<Ivex::VmCompatMatrix> compatMatrix(Ivex::VmCompatMatrix::Create());
   compatMatrix->SetRestartCompat(Ivex::VmCompatibility::CreateArray());
   compatMatrix->SetGlissenCompat(Ivex::VmCompatibility::CreateArray());
   Lattix::Ref<Ivex::VmProtectionList> protectionList(Ivex::VmProtectionList::Create());
   protectionList->SetVms(Plexo::Array<int32_t>::Create());

   Lattix::Ref<Ivex::VirtualMachineMetadata> created(Ivex::VirtualMachineMetadata::Create());
   created->SetFaultDomainId("");
   created->SetVersion(0);
   created->SetDictionary(dictionary.Get());
   created->SetCompatMatrix(compatMatrix.Get());
   created->SetProtectionList(protectionList.Get());
   // Assigned last, so the caller's Ref keeps its old object if building a part throws.
   metadata = created;
}

std::string SlaveStateName(int32_t state)
{
   // The names come from the schema's own enumeration type, so there is no second list here to
   // keep in step with it.
   const Plexo::EnumType* type =
      Plexo::NarrowToType<Plexo::EnumType>(Plexo::StaticType<Ivex::SlaveInfo::SlaveState>::Get());
   return type->GetValueName(state);
}

} // namespace Ivex

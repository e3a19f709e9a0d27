#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/propertyCollector/ManagedObjectImpl.h"

namespace Plexo {
namespace Infra {

// The identifiers of the two namespace objects.
inline constexpr char PANDL_NS_OBJECT_ID[] = "infra-pandl-ns";
inline constexpr char PANDL_NS0_OBJECT_ID[] = "infra-pandl-ns0";

// 1000000000, or 0 when lock ranking is off.
int32_t GetNamespaceObjectLockRank();

// The release selector: picks one release of a namespace that the client
// names. Anybody may call it; it reads only the type system.
class PandlNsImpl : public PandlNs, public ManagedObjectImpl {
public:
   PandlNsImpl();

   Schema::OptionalValue<std::string> SelectRelease(PandlNs::ReleaseList* releaseList) override;
   Lattix::Ref<PandlNs::CommonCapabilities> SelectCapabilities(PandlNs::ApiCapabilities* apiCapabilities) override;

protected:
   ~PandlNsImpl() override = default;
};

// The version selector: the highest-ranked common release and every other
// common version, named as one composite version. Exists only while
// feature-state filtering is on (constructing it otherwise is fatal).
class PandlNs0Impl : public PandlNs0, public ManagedObjectImpl {
public:
   PandlNs0Impl();

   // InvalidArgument "Versions from different namespaces" when the known
   // versions belong to two namespaces.
   Lattix::Ref<PandlNs0::SelectedVersions>
   SelectCommonVersions(DataArray<PandlNs0::VersionId>* versionList) override;

protected:
   ~PandlNs0Impl() override = default;
};

// The log text forms of the negotiation values; a null value has its own word.
std::string ReleaseListToString(const PandlNs::ReleaseList* releaseList);
std::string ApiCapabilitiesToString(const PandlNs::ApiCapabilities* capabilities);
std::string CommonCapabilitiesToString(const PandlNs::CommonCapabilities* capabilities);
std::string VersionIdToString(const PandlNs0::VersionId* versionId);
std::string VersionIdArrayToString(const DataArray<PandlNs0::VersionId>* versionIds);
std::string SelectedVersionsToString(const PandlNs0::SelectedVersions* selected);

} // namespace Infra
} // namespace Plexo

#include "agent/inventory/hal/HalDatastore.h"

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalFunctions.h"
#include "agent/inventory/hal/HalVm.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/MoRef.h"

namespace {

using Lattix::Ref;
using Plexo::Core::PropertyCollector;

} // namespace

HalDatastore::HalDatastore(MonitorSink sink) : sink_(std::move(sink)) {}

OvoHalPropertyListener* HalDatastore::GetListener()
{
   static HalDatastore* listener = [] {
      auto* made = new HalDatastore;
      made->IncRef();
      return made;
   }();
   return listener;
}

Ref<Zeb::Datastore> HalDatastore::GetDatastoreStub(const std::string& moId)
{
   return HalCnx::GetStub<Zeb::Datastore>(moId);
}

void HalDatastore::ProcessUpdates(ObjectUpdates* updates)
{
   LATTIX_ASSERT(updates != nullptr);
   if (sink_) {
      sink_(updates);
      return;
   }
   Ivex::HalDsMonitor::GetInstance().Notify(updates);
}

void HalDatastore::GetFilterSpec(Ref<PropertyCollector::FilterSpec>& spec)
{
   Ref<Plexo::MoRef> host = OvoInvtHost::ReferenceOf(HalCnx::GetManagers().hostSystem.Get());
   if (!host) {
      OvoInvtHost::ThrowHostCommunication("No host system");
   }
   Ref<PropertyCollector::TraversalSpec> datastores(PropertyCollector::TraversalSpec::Create());
   datastores->SetName("datastore");
   datastores->SetTypeField(Zeb::HostSystem::GetStaticType()->GetWsdlName());
   datastores->SetPath("datastore");
   datastores->SetSkip(false);
   datastores->SetSelectSet(Plexo::DataArray<PropertyCollector::SelectionSpec>::Create());

   Ref<Plexo::DataArray<PropertyCollector::SelectionSpec>> selection(
      Plexo::DataArray<PropertyCollector::SelectionSpec>::Create());
   selection->Append(datastores.Get());
   Ref<PropertyCollector::ObjectSpec> object(PropertyCollector::ObjectSpec::Create());
   object->SetObj(host.Get());
   object->SetSkip(true);
   object->SetSelectSet(selection.Get());

   std::vector<std::string> paths{"summary.name", "summary.accessible", "host"};
   if (Ivex::Hal::IsVrekSupportedHost()) {
      paths.push_back("info");
   }
   OvoInvtHost::MakeFilterSpec(object.Get(), Zeb::Datastore::GetStaticType(), paths, spec);
}

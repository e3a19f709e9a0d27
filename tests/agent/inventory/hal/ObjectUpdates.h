/*
 * Builds the property collector data that tests feed to the monitors: one helper wraps a kind, an
 * object and its changes into an update, and the other gathers such updates into the array that
 * goes out as one set.
 */
#pragma once

#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"

namespace HalTest {

// An object update of the kind for the object, as the property listeners hand
// it to the monitors.
inline Lattix::Ref<Plexo::Core::PropertyCollector::ObjectUpdate> MakeObjectUpdate(
   Plexo::Core::PropertyCollector::ObjectUpdate::Kind kind, Plexo::MoRef* object,
   const std::vector<Lattix::Ref<Plexo::Core::PropertyCollector::Change>>& changes = {})
{
   using Plexo::Core::PropertyCollector;
   Lattix::Ref<PropertyCollector::ObjectUpdate> update(PropertyCollector::ObjectUpdate::Create());
   update->SetKind(kind);
   update->SetObj(object);
   // The set is created even when no changes are given, so such an update carries an empty array
   // rather than an unset one.
   Lattix::Ref<Plexo::DataArray<PropertyCollector::Change>> set(Plexo::DataArray<PropertyCollector::Change>::Create());
   for (const auto& change : changes) {
      set->Append(change.Get());
   }
   update->SetChangeSet(set.Get());
   return update;
}

// One batch of updates, in order.
inline Lattix::Ref<Plexo::DataArray<Plexo::Core::PropertyCollector::ObjectUpdate>> Batch(
   const std::vector<Lattix::Ref<Plexo::Core::PropertyCollector::ObjectUpdate>>& updates)
{
   // An empty list gives an empty batch, not a null one.
   Lattix::Ref<Plexo::DataArray<Plexo::Core::PropertyCollector::ObjectUpdate>> batch(
      Plexo::DataArray<Plexo::Core::PropertyCollector::ObjectUpdate>::Create());
   for (const auto& update : updates) {
      batch->Append(update.Get());
   }
   return batch;
}

} // namespace HalTest

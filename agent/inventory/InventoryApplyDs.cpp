/*
 * Writes one datastore record into the inventory and decides whether it is published.
 * ApplyDsStateChange builds a DsApply for the record and runs the rule for its change type, then
 * the Lodex rule and the accessibility rule, in that order. The rules pass results on through the
 * record itself: one may rewrite changeType or accessible, and a later rule or the listeners then
 * see the new value. Suppression holds back the publishing only; the inventory is updated all the
 * same. The whole run needs the inventory lock.
 */
#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/inventory/InventoryApply.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/InventoryStatic.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/InventoryLog.h"

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Notifications::DsStateChange;
using Notifications::InvtLog;

namespace {

std::string OrUnset(const std::optional<std::string>& value)
{
   return value ? *value : std::string("<unset>");
}

// The state the rules share during one call. It keeps references, so it must not outlive the
// manager or the record. An empty mountHost means that the local host reports, and reporter is
// then kLocalHostKey. The cluster role is read once, so the rules of one call agree on it even if
// it changes meanwhile.
struct DsApply {
   DsApply(InventoryManagerImpl& manager, DsStateChange& change)
      : manager(manager),
        change(change),
        reporter(change.mountHost.empty() ? std::string(kLocalHostKey) : change.mountHost),
        local(change.mountHost.empty()),
        vrek(manager.IsVrekEnabled()),
        master(manager.clusterState.load() == Notifications::CLUSTER_MASTER)
   {
   }

   InventoryManagerImpl& manager;
   DsStateChange& change;
   const std::string reporter;
   const bool local;
   const bool vrek;
   const bool master;
   // Set when the listeners must not see the record; ApplyDsStateChange returns its opposite.
   bool suppress = false;
   // Stays empty for the types that need no common "Processing" line.
   std::string logName;

   // Pairs a local remove with the add before it. With localAddNotified set, the add was published
   // and so is the remove, and the flag is cleared for the next round. With it clear, the remove
   // is held back, as the listeners were not told of the add.
   void Remove()
   {
      Ref<Datastore> entry = manager.LookupDatastore(change.path);
      if (local) {
         if (!entry) {
            InvtLog(LOG_ERROR, "Failed to get datastore object for ds: %1", change.path);
         } else if (entry->localAddNotified) {
            InvtLog(LOG_VERBOSE, "Resetting localAddNotified flag to false for %1", change.path);
            entry->localAddNotified = false;
         } else {
            InvtLog(LOG_INFO, "Datastore %1 had a suppressed ADD that was not notified, suppressing remove",
                    change.path);
            suppress = true;
         }
      }
      // Only a host that mounts the datastore can give it up.
      if (entry && entry->hosts.count(reporter) != 0 && manager.RemoveDatastoreFromHost(change.path, reporter) &&
          master) {
         // The removal stands before the master test in the condition, so it runs on a slave too;
         // only the new type is the master's. ApplyDsStateChange handles type 0 like Removed.
         change.changeType = 0;
      }
      logName = "remove";
   }

   // Needs datastoreType to be set, as it is dereferenced without a test; ApplyDsStateChange
   // refuses the record otherwise.
   void Add()
   {
      Ref<Datastore> record(new Datastore(change.path));
      record->hosts.insert(reporter);
      if (change.kelpdMoId) {
         record->moId = *change.kelpdMoId;
      }
      record->datastoreType = *change.datastoreType;
      if (change.lodexType) {
         InvtLog(LOG_VERBOSE, "Set lodexDsType %1 for datastore %2", *change.lodexType, change.path);
         record->LodexDsType = *change.lodexType;
      }
      record->headPartitionPath = change.headPartitionPath;
      DatastoreList added{record};
      manager.AddDatastoreToHost(added, reporter);
      // Looked up again, because localAddNotified belongs on the entry the inventory holds, which
      // need not be the record built above.
      Ref<Datastore> entry = manager.LookupDatastore(change.path);
      if (local && entry) {
         // A suppressed add leaves the flag clear, so that its remove is suppressed too.
         if (manager.IsDatastoreDisabled(change.path)) {
            suppress = true;
            if (entry->localAddNotified) {
               InvtLog(LOG_ERROR, "Resetting localAddNotified flag to false for %1", change.path);
               entry->localAddNotified = false;
            }
         } else {
            InvtLog(LOG_VERBOSE, "Setting localAddNotified flag to true for %1", change.path);
            entry->localAddNotified = true;
         }
      } else if (local && manager.IsDatastoreDisabled(change.path)) {
         // There is no entry to carry the flag, but a disabled datastore is held back here too.
         suppress = true;
      }
      logName = "add";
   }

   // Turns the enable of a datastore that the local host mounts into an add filled from the entry,
   // since an add that came while it was disabled was held back. The flag is set with it, so that
   // a later local remove is published. In the other cases the enable is suppressed.
   void Enable()
   {
      Ref<Datastore> entry = manager.LookupDatastore(change.path);
      if (entry && entry->hosts.count(kLocalHostKey) != 0) {
         if (vrek) {
            change.lodexType = entry->LodexDsType;
         }
         change.changeType = DsStateChange::Added;
         change.accessible = entry->accessibleHosts.count(kLocalHostKey) != 0;
         change.kelpdMoId = entry->moId;
         InvtLog(LOG_INFO, "%1 reported datastore %2 (kelpdMoId %3) enabled. Treat as ADD ", reporter, change.path,
                 OrUnset(change.kelpdMoId));
         entry->localAddNotified = true;
         return;
      }
      logName = "enable";
      suppress = true;
   }

   // The Lodex membership and access generation the reporter sees.
   void ApplyLodexValues()
   {
      // Looked up afresh: after Remove the entry may be gone, and then there is nothing to compare
      // with.
      Ref<Datastore> entry = manager.LookupDatastore(change.path);
      if (!vrek || !entry) {
         return;
      }
      if (change.accessGenNo == entry->transientCode && change.membershipUuid == entry->transientText) {
         return;
      }
      // Set ahead of the branches, because the local branch takes it back on a slave.
      change.recheckLodexProtection = true;
      if (entry->LodexDsType == LODEX_REMOTE) {
         // The second test lets this fire on the change only: from another id to kZeroUuid the
         // datastore becomes inaccessible, while kZeroUuid after kZeroUuid leaves accessibility
         // alone. ApplyAccess then carries both values into the entry.
         if (change.membershipUuid == kZeroUuid && change.membershipUuid != entry->transientText) {
            InvtLog(LOG_VERBOSE, "APD detected for remote Lodex Datastore %1", change.path);
            change.inaccessibleReason = std::optional<std::string>("AllPathsDown_Timeout");
            change.accessible = false;
         }
         // The way back. It relies on the entry still holding the former id, which is overwritten
         // only at the end of this method.
         if (entry->transientText == kZeroUuid && change.membershipUuid && *change.membershipUuid != kZeroUuid) {
            change.accessible = true;
         }
      } else if (entry->LodexDsType == LODEX_LOCAL) {
         if (master) {
            InvtLog(LOG_VERBOSE, "Host %1 changed LodexVmAccessibility", reporter);
         } else {
            InvtLog(LOG_TRIVIA, "Ignoring host %1 LodexVmAccessibility change: slave", reporter);
            change.recheckLodexProtection = false;
         }
      }
      if (change.accessGenNo) {
         InvtLog(LOG_VERBOSE, "Setting Lodex accessGenNo %1 for ds : %2", *change.accessGenNo, change.path);
         entry->transientCode = change.accessGenNo;
      }
      if (change.membershipUuid) {
         InvtLog(LOG_VERBOSE, "Setting lodex membershipUUID %1 for ds : %2", *change.membershipUuid, change.path);
         entry->transientText = change.membershipUuid;
      }
   }

   // Accessibility and the inaccessible reason; false when neither changed.
   bool ApplyAccess()
   {
      Ref<Datastore> entry = manager.LookupDatastore(change.path);
      bool changed = false;
      // Accessibility is kept per host: the reporter's presence in accessibleHosts is its old
      // state, and only a difference counts as a change.
      if (change.accessible && entry) {
         const bool was = entry->accessibleHosts.count(reporter) != 0;
         if (*change.accessible != was) {
            if (*change.accessible) {
               InvtLog(LOG_INFO, "Datastore (%1) is accessible to %2.", change.path, reporter);
               entry->accessibleHosts.insert(reporter);
            } else {
               InvtLog(LOG_INFO, "Datastore (%1) is inaccessible to %2.", change.path, reporter);
               entry->accessibleHosts.erase(reporter);
            }
            changed = true;
         }
      }
      if (change.inaccessibleReason) {
         // The outer optional tells whether the record speaks of a reason, the inner one may be
         // null and then clears the stored text. A reason the entry already has, or one for an
         // unknown datastore, is taken out of the record.
         if (!entry || *change.inaccessibleReason == entry->auxText) {
            change.inaccessibleReason.reset();
         } else {
            const std::optional<std::string>& reason = *change.inaccessibleReason;
            InvtLog(LOG_INFO, "Datastore (%1) has inaccessibleReason %2 for %3.", change.path,
                    reason ? *reason : std::string("null"), reporter);
            entry->auxText = reason;
            return true;
         }
      }
      return changed;
   }
};

} // namespace

bool ApplyDsStateChange(DsStateChange& change)
{
   Ref<InventoryManagerImpl> managerRef = GetInventoryManagerImpl();
   if (!managerRef) {
      return false;
   }
   InventoryManagerImpl& manager = *managerRef;
   manager.AssertLockHeld();
   DsApply apply(manager, change);
   const bool local = apply.local;

   switch (change.changeType) {
   case 0:
   case DsStateChange::Removed:
      apply.Remove();
      break;
   case DsStateChange::Added:
      // Checked before Add, which dereferences the type.
      if (!change.datastoreType) {
         InvtLog(LOG_ERROR, "Datastore %1 added without a datastore type; ignored", change.path);
         return false;
      }
      // The inventory takes no datastore without its id and MoId: one
      // published as added would be a datastore it does not have.
      if (change.path.empty() || !change.kelpdMoId || change.kelpdMoId->empty()) {
         InvtLog(LOG_ERROR, "Datastore %1 added without an id or kelpdMoId (%2); ignored",
                 Cluster::EscapePeerText(change.path), Cluster::EscapePeerText(OrUnset(change.kelpdMoId)));
         return false;
      }
      apply.Add();
      break;
   case DsStateChange::Locked: {
      Ref<Datastore> entry = manager.LookupDatastore(change.path);
      // Only the master keeps masterOwned. The record goes on to the listeners whether or not the
      // flag changes here.
      if (entry && !entry->masterOwned && apply.master) {
         InvtLog(LOG_VERBOSE, "%1 reported datastore %2 is now locked", apply.reporter, change.path);
         entry->masterOwned = true;
      }
      break;
   }
   case DsStateChange::Unlocked: {
      Ref<Datastore> entry = manager.LookupDatastore(change.path);
      if (entry && entry->masterOwned && apply.master) {
         InvtLog(LOG_VERBOSE, "%1 reported datastore %2 is now unlocked", apply.reporter, change.path);
         entry->masterOwned = false;
      }
      break;
   }
   case DsStateChange::Disabled:
      apply.logName = "disable";
      break;
   case DsStateChange::Enabled:
      apply.Enable();
      break;
   case DsStateChange::LockedRemotely: {
      apply.logName = "locked remotely";
      Ref<Datastore> entry = manager.LookupDatastore(change.path);
      // The mismatch is logged only; the record is still applied and published.
      if (entry && (apply.vrek ? entry->LodexDsType == LODEX_LOCAL : entry->datastoreType == DATASTORE_TYPE_LODEX)) {
         InvtLog(LOG_ERROR, "%1 datastore is a Lodex datastore for which the locked-remotely state is invalid",
                 change.path);
      }
      break;
   }
   case DsStateChange::LockedError:
      apply.logName = "locked error";
      break;
   case DsStateChange::AccessibilityUpdate: {
      if (local && manager.IsDatastoreDisabled(change.path)) {
         apply.suppress = true;
      }
      Ref<Datastore> entry = manager.LookupDatastore(change.path);
      // Must come before ApplyLodexValues, which picks its branch by this type.
      if (change.lodexType && entry && entry->LodexDsType != *change.lodexType) {
         entry->LodexDsType = *change.lodexType;
      }
      break;
   }
   default:
      InvtLog(LOG_ERROR, "Datastore %1 change of unknown type %2; ignored", change.path, change.changeType);
      return false;
   }
   if (!apply.logName.empty()) {
      InvtLog(LOG_VERBOSE, "Processing %1 update for %2 (%3) from %4", apply.logName, change.path,
              OrUnset(change.kelpdMoId), apply.reporter);
   }
   // Runs before ApplyAccess because it may set accessible and inaccessibleReason, which
   // ApplyAccess then compares and stores.
   apply.ApplyLodexValues();
   const bool accessChanged = apply.ApplyAccess();
   // An update that changed nothing loses its accessible value but is still published. Other types
   // keep theirs: an enable turned into an add carries the entry's own value, which never counts
   // as a change.
   if (change.changeType == DsStateChange::AccessibilityUpdate && !accessChanged) {
      InvtLog(LOG_INFO, "Unset _accessible for datastore (%1).", change.path);
      change.accessible.reset();
   }
   return !apply.suppress;
}

} // namespace Inventory
} // namespace Ivex

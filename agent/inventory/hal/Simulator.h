#pragma once

#include "agent/inventory/notifications/ClusterConfigChange.h"
#include "agent/inventory/notifications/Notification.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Inventory {

// The inventory simulator; it listens to cluster configuration changes.
class Simulator : public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
                  public Lattix::ObjectImpl {
public:
   // Creates the "Simulator" logger and the simulator, keeps it for the
   // process and adds it as a ClusterConfigChange listener. Once.
   static void Init();
   // Null before Init.
   static Lattix::Ref<Simulator> GetInstance();

   // Called by the inventory's Start; does nothing.
   void Start();
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange>* notification) override;

protected:
   ~Simulator() override = default;
};

} // namespace Inventory
} // namespace Ivex

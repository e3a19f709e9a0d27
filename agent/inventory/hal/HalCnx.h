#pragma once

#include <cstdint>
#include <string>

#include "agent/inventory/hal/OvoInvtHost.h"
#include "lattix/main/Ref.h"

namespace Zeb {
class AboutInfo;
}

// The connection to the local host agent. Its server name is "localhost";
// until it connects it knows no host-agent objects.
class HalCnx {
public:
   virtual ~HalCnx() = default;

   // Follows the host agent's property updates.
   class PropertyUpdateDispatcher {
   public:
      // The most object updates one property-collector wait may bring; 50
      // until the inventory writes "qav.maxWfuObjectUpdates".
      static int32_t GetMaxObjectUpdates();
      static void SetMaxObjectUpdates(int32_t count);
   };

   // Keeps the connection to the host agent up, retrying on its own timer.
   class KelpdMonitor {
   public:
      // Starts connecting; the outcome arrives through the connect-state callback.
      virtual void Connect() = 0;

   protected:
      ~KelpdMonitor() = default;
   };

   // The installed connection; without a host agent it never connects.
   static HalCnx& GetInstance();
   // Null restores the default. The connection must outlive every use of it.
   static void SetInstance(HalCnx* connection);

   virtual const std::string& GetServerName() = 0;
   virtual OvoInvtHost::ConnectState GetConnectState() = 0;
   // Stores the one callback, replacing any earlier one; it is called on
   // every change of the connect state.
   virtual void SetConnectStateCallback(const OvoInvtHost::ConnectStateCallback& callback) = 0;
   virtual KelpdMonitor& GetKelpdMonitor() = 0;
   // Logs in, sets the state Connected and loads the inventory data; false
   // after a failed attempt, with the connection dropped. OvoInvtHost::Connect
   // calls it under the connect lock.
   virtual bool Connect() = 0;
   // Connects and logs in to the local host agent with the user's login.
   virtual bool ConnectToHost(const std::string& userName, const std::string& loginArgument, int32_t value,
                              uint8_t& out) = 0;
   // The host agent's HTTP port; 80 until the layer learns another.
   virtual int32_t GetHttpPort() = 0;
   // A copy of the host agent's about record (product line, version); null
   // while the connection holds none.
   virtual Lattix::Ref<Zeb::AboutInfo> GetAboutInfo() = 0;
   // In the connection's TLS context: the file's certificates become trusted
   // authorities and the directory a lookup directory, each only when its
   // text is not empty; a failed step raises the framework's error.
   virtual void LoadVerifyLocations(const std::string& caFile, const std::string& caDirectory) = 0;

};

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/cluster/datastore/IOError.h"
#include "agent/common/LogErrorThrottle.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/persistence/OVOData.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "plexo/schema/Pandl/ivex.h"

class OvoConfigStore;

namespace Ivex {
namespace Cluster {

class ClusterElection;
class ClusterManagerImpl;
class MasterConnection;

// What the persistence asks of the cluster manager; the manager's own calls
// by default, a test's stand-in otherwise.
class PersistenceManager {
public:
   virtual ~PersistenceManager() = default;
   virtual void QueueRetryIo(bool retry, const std::string& description, const std::function<void()>& item) = 0;
   virtual void GetMaster(Lattix::Ref<MasterConnection>& out) = 0;
   virtual bool GetHostInfo(const std::string& hostId, Lattix::Ref<Ivex::HostInfo>& out) = 0;
   // "ovo.ipErrorLogThrottleLevel" and "ovo.ipErrorLogInterval", as the election has them.
   virtual uint32_t GetErrorLogThrottleLevel() { return 5; }
   virtual uint32_t GetErrorLogIntervalMicros() { return 60000000; }
   // Runs the item on a pool thread; here, at once.
   virtual void RunLongTask(const std::function<void()>& item) { item(); }
   // Starts a fetch's own connection; the peer transport's connect by default.
   virtual void AsyncConnect(const std::string& hostId, const std::string& thumbprint, const std::string& address,
                             uint32_t port, const ConnectCompletion& completion, const DeadCnxCallback& dead,
                             Lattix::Ref<MsgConnection>& out);
};

// Keeps the replicated objects of the cluster across restarts, in files of
// the configuration directory or in the host configuration store, and fetches
// newer copies from peers (peer messages 5 and 6).
class ClusterPersistence : public IOError, public Lattix::ObjectImpl {
public:
   enum PersistenceType : int32_t { HOSTLIST = 0, CLUSTER_CONFIG = 1, VM_METADATA = 2, KV_STORE = 3 };
   static constexpr int32_t kTypeCount = 4;

   using FetchedHandler = std::function<void(int32_t type, int64_t version, const char* data, uint32_t length,
                                             bool compressed, uint32_t uncompressedLength)>;
   using ReplyBuilder = std::function<void(int32_t type, int64_t requestedVersion, int64_t actualVersion,
                                           const OVOData* data, Lattix::Ref<MsgLib::Msg>& reply)>;
   using FetchRequestHandler = std::function<void(int32_t type, int64_t requestedVersion,
                                                  const ReplyBuilder& builder, Lattix::Ref<MsgLib::Msg>& reply)>;
   using StoreCompletion = std::function<void(int32_t type, int64_t version, int32_t result)>;

   // Message types and sizes of the fetch protocol.
   static constexpr int32_t OVO_FETCH_PERSISTENT_DATA_MSG = 5;
   static constexpr int32_t OVO_FETCH_PERSISTENT_DATA_REPLY = 6;
   static constexpr int32_t kFetchRequestLength = 24;
   static constexpr uint32_t kFetchReplyFixedLength = 32;

   // manager null: store work runs on the calling thread and fetches find no
   // host (for the tests that only read and write).
   explicit ClusterPersistence(ClusterManagerImpl* manager = nullptr, int32_t fetchTimeoutSeconds = 2);
   ClusterPersistence(std::nullptr_t, int32_t fetchTimeoutSeconds)
      : ClusterPersistence(static_cast<ClusterManagerImpl*>(nullptr), fetchTimeoutSeconds)
   {
   }
   // The cluster manager's part played by another; it must outlive the persistence.
   ClusterPersistence(PersistenceManager* manager, int32_t fetchTimeoutSeconds);
   ClusterPersistence(const ClusterPersistence&) = delete;
   ClusterPersistence& operator=(const ClusterPersistence&) = delete;

   static const char* TypeToString(int32_t type);

   // The host configuration store used; null (the default) for the process's
   // own. Set before any read or write.
   void SetConfigStore(OvoConfigStore* store) { configStore_ = store; }

   // Each type once.
   void RegisterType(int32_t type, const FetchedHandler& onFetched, const FetchRequestHandler& onFetchRequest);
   // The listener of message types 5 and 6.
   void RegisterListeners();
   void StartVersionChangeListening(ClusterElection* election);

   // Queues a write of the type's newest value; returns at once.
   void QueueStore(int32_t type, const std::string& fileName, int64_t version, const Lattix::Ref<OVOData>& data,
                   const StoreCompletion& completion);

   // Reads the file of that name in the configuration directory (the install
   // path). A compressed file starts with its uint32 uncompressed length. found
   // is set only when a non-empty value was read; error is 0 or the errno of
   // the failed step, a missing or busy file and one shorter than its length
   // word counting as 0.
   void ReadFromFile(const std::string& fileName, bool compressed, bool& found, int32_t& error,
                     Lattix::Ref<OVOData>& data);

   // Reads the host configuration store's record of the type; found stays
   // false while the store is not in use.
   void ReadFromConfigStore(int32_t type, bool compressed, bool& found, Lattix::Ref<OVOData>& data);

   // Messages 5 and 6.
   void ReadComplete(MsgConnection* connection, MsgLib::Msg* message);
   // A peer advertises a version of an object; starts a fetch when it is newer.
   void VersionChange(int32_t type, int64_t version, const std::string& hostId, const std::string& address,
                      int32_t port);
   // Callbacks of a fetch's own connection.
   void FetchConnected(MsgConnection* connection, bool connected);
   void DeadCnx(MsgConnection* connection);

   void Dump(Lattix::Writer* writer, const std::string& prefix);
   // The sources whose fetch lines the throttle counts apart.
   size_t ThrottledSourceCount() const { return fetchLines_.KeyCount(); }

   // The type 6 reply; data null: no data.
   static void BuildReply(int32_t type, int64_t requestedVersion, int64_t actualVersion, const OVOData* data,
                          Lattix::Ref<MsgLib::Msg>& reply);

protected:
   ~ClusterPersistence() override;

private:
   class StoreInfo : public Lattix::ObjectImpl {
   public:
      StoreInfo(int32_t type, const std::string& fileName, int64_t version, const Lattix::Ref<OVOData>& data,
                const StoreCompletion& completion)
         : type(type), fileName(fileName), version(version), data(data), completion(completion)
      {
      }
      const int32_t type;
      const std::string fileName;
      const int64_t version;
      const Lattix::Ref<OVOData> data;
      const StoreCompletion completion;
   };

   class FetchInfo : public Lattix::ObjectImpl {
   public:
      FetchInfo(int32_t type, int64_t version, int64_t startTime, const std::string& address, bool listed)
         : type(type), version(version), startTime(startTime), address(address), listed(listed)
      {
      }
      // The connection the request went on: the fetch's own or the master's.
      MsgConnection* RequestConnection() const
      {
         return connection.IsNull() ? masterConnection.Get() : connection.Get();
      }
      const int32_t type;
      const int64_t version;
      const int64_t startTime;
      // Null when the request went over the connection to the master.
      Lattix::Ref<MsgConnection> connection;
      // The master's connection the request went on; not the fetch's to close.
      Lattix::Ref<MsgConnection> masterConnection;
      const std::string address;
      // Whether the address is one the host list gives the host; its lines keep their own count.
      const bool listed;

   protected:
      // Closes its own connection.
      ~FetchInfo() override;
   };

   // The connection callbacks' way back; cut when the persistence goes.
   struct CallbackLink;

   void StoreDataWork();
   int32_t WriteToFile(const StoreInfo& store);
   int32_t WriteToConfigStore(const StoreInfo& store);
   void HandleFetchRequest(MsgConnection* connection, MsgLib::Msg* message);
   void HandleFetchReply(MsgConnection* connection, MsgLib::Msg* message);
   // lock held; the fetch is the pending one of its type.
   void SendFetchRequest(const Lattix::Ref<FetchInfo>& fetch, MsgConnection* connection);
   // lock held; ends the type's pending fetch.
   void AbandonFetch(int32_t type);
   // The throttle of the lines a fetch writes, per address: a fetch starts
   // with a datagram, which anyone can send in a member's name.
   bool ShouldLogFetch(const std::string& address, bool listed, std::string& prefix);
   // lock held; -1 when no pending fetch uses the connection.
   int32_t FindFetch(MsgConnection* connection);

   static bool IsValidType(int32_t type) { return type >= 0 && type < kTypeCount; }
   OvoConfigStore* ConfigStore() const;

   ClusterPersistence(PersistenceManager* manager, std::unique_ptr<PersistenceManager> ownManager,
                      int32_t fetchTimeoutSeconds);

   std::unique_ptr<PersistenceManager> ownManager_;
   PersistenceManager* manager_;
   const int32_t fetchTimeoutSeconds_;
   LogErrorThrottle fetchLines_;
   std::shared_ptr<CallbackLink> link_;
   OvoConfigStore* configStore_ = nullptr;

   Lattix::Ref<YoxMutex> lock_;
   // lock
   bool storeInFlight_ = false;
   Lattix::Ref<FetchInfo> pendingFetch_[kTypeCount];
   Lattix::Ref<StoreInfo> pendingStore_[kTypeCount];
   int32_t pendingStoreCount_ = 0;

   // Set once, before any message or advertisement arrives.
   FetchedHandler onFetched_[kTypeCount];
   FetchRequestHandler onFetchRequest_[kTypeCount];
   ReplyBuilder replyBuilder_;
};

} // namespace Cluster
} // namespace Ivex

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "lattix/main/Ref.h"
#include "tests/agent/cluster/datastore/LockTestSupport.h"
#include "tests/support/PeerLink.h"
#include "tests/support/clusterfiles/DatastoreMessages.h"

namespace OvoTest {

// A real peer connection over loopback TLS that a datastore sends on, and
// the test's far end, which reads the bytes that arrive.
class LoopbackLink : public PeerLink {
public:
   static constexpr int32_t kMarkerType = 99;

   LoopbackLink() : PeerLink("peer", false) {}

   struct Message {
      int32_t type = -1;
      std::string payload;
      // The whole frame as the transport's reader takes it.
      size_t frameSize = 0;
   };

   // Every message sent on the connection so far, in order: a marker sent
   // behind them ends the read, so that "nothing sent" needs no time-out.
   std::vector<Message> Drain()
   {
      Connection()->Send(Lattix::Ref<MsgLib::Msg>(new MsgLib::Msg(0, kMarkerType)));
      std::vector<Message> messages;
      for (;;) {
         std::string header = ReadExactly(ClusterFiles::kFrameHeaderSize);
         if (header.size() != ClusterFiles::kFrameHeaderSize) {
            ADD_FAILURE() << "the stream ended before the marker";
            return messages;
         }
         const uint32_t length = ClusterFiles::Get<uint32_t>(header, 0);
         std::string bytes = header;
         if (length > ClusterFiles::kFrameHeaderSize && length <= ClusterFiles::kMaxFrameSize) {
            bytes += ReadExactly(length - ClusterFiles::kFrameHeaderSize);
         }
         Message message;
         std::string problem;
         if (!ClusterFiles::Unframe(bytes, message.type, message.payload, problem)) {
            ADD_FAILURE() << problem;
            return messages;
         }
         if (message.type == kMarkerType) {
            return messages;
         }
         message.frameSize = bytes.size();
         messages.push_back(message);
      }
   }
};

// Datastores reached through slaves whose connections are real loopback
// links; the datastore is mounted nowhere here unless a test mounts it.
class ProxyFixture : public LockFixture {
protected:
   using RemoteMountHost = ClusterDatastore::RemoteMountHost;

   // A live slave on a link of its own.
   struct Slave {
      std::unique_ptr<LoopbackLink> link;
      Lattix::Ref<Ivex::Cluster::ClusterSlave> record;
   };
   Slave MakeSlave(const std::string& hostId)
   {
      Slave slave;
      slave.link.reset(new LoopbackLink);
      slave.record = slaves.Make(hostId, slave.link->Connection());
      return slave;
   }

   // The mount-host entry under the datastore's lock (null when none).
   static Lattix::Ref<RemoteMountHost> Entry(ClusterDatastore& datastore, const std::string& hostId)
   {
      YoxMutex::ScopedLock hold(datastore.GetDatastoreLock());
      return datastore.FindMountHost(hostId);
   }
   static void RecordIo(ClusterDatastore& datastore, const std::string& hostId, int32_t err)
   {
      YoxMutex::ScopedLock hold(datastore.GetDatastoreLock());
      Lattix::Ref<RemoteMountHost> host = datastore.FindMountHost(hostId);
      ASSERT_TRUE(host) << hostId;
      datastore.RecordIoResult(err, host.Get());
   }

   // Sends the master's acquire request through the slave the datastore's
   // choice takes (the one whose I/O last succeeded, when set) and returns
   // the request as it arrived.
   ClusterFiles::Acquire RequestThrough(ClusterDatastore& datastore, Slave& slave)
   {
      Step(datastore);
      ClusterFiles::Acquire request;
      std::vector<LoopbackLink::Message> sent = slave.link->Drain();
      EXPECT_EQ(1u, sent.size());
      if (sent.size() != 1) {
         return request;
      }
      EXPECT_EQ(ClusterFiles::kAcquireType, sent[0].type);
      std::string problem;
      EXPECT_TRUE(ClusterFiles::DecodeAcquire(sent[0].payload, request, problem)) << problem;
      return request;
   }

   // Locked through the slave with the list of these VMs; the update pass
   // the reply starts is ended at once.
   void LockThrough(ClusterDatastore& datastore, Slave& slave, const std::vector<std::string>& vms)
   {
      datastore.SetProtectList(ProtectList({VmPath("vm1")}), false);
      RequestThrough(datastore, slave);
      ASSERT_EQ(0, datastore.SlaveDatastoreAcquireComplete(slave.link->Connection(), 0, 0, root.Path(),
                                                           MakeList(vms, 4)));
      ASSERT_TRUE(datastore.IsLocked());
      {
         std::lock_guard<std::mutex> guard(manager.lock);
         manager.io.clear();
      }
      YoxMutex::ScopedLock hold(datastore.GetDatastoreLock());
      datastore.EndProtectedListUpdate(true);
   }

   DatastoreSlaves slaves;
};

} // namespace OvoTest

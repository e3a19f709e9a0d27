#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/common/OvoUtil.h"
#include "tests/agent/cluster/datastore/DatastoreFixture.h"
#include "tests/support/clusterfiles/ClusterFiles.h"
#include "tests/support/clusterfiles/DatastoreMessages.h"

namespace OvoTest {

inline size_t Occurrences(const std::string& text, const std::string& sought)
{
   size_t count = 0;
   for (size_t at = text.find(sought); at != std::string::npos; at = text.find(sought, at + 1)) {
      ++count;
   }
   return count;
}

// Datastores whose slaves' heartbeats and power-on lists are read: real
// files in the agent directory, slave records, replies decoded by the tests'
// codec.
class HeartbeatFixture : public DatastoreFixture {
protected:
   using ClusterSlave = Ivex::Cluster::ClusterSlave;

   int64_t Now() const { return GetYoxClock()->GetMonotonicTimeMicros(); }

   // A datastore this host mounts and reaches.
   Lattix::Ref<ClusterDatastore> MakeMounted(int32_t dsType = 1)
   {
      Lattix::Ref<ClusterDatastore> datastore = Make(dsType);
      datastore->SetMountedLocally(true, true);
      manager.RunIo();
      return datastore;
   }
   // A slave that connected just now (no forced check).
   Lattix::Ref<ClusterSlave> Slave(const std::string& hostId, MsgConnection* connection = nullptr)
   {
      return slaves.Make(hostId, connection, Now());
   }

   // The host's file in the agent directory, created when missing, with its
   // modification time set (seconds).
   std::string Touch(const std::string& name, int64_t seconds, const std::string& content = "")
   {
      const std::string file = MakeAgentDirectory() + "/" + name;
      if (access(file.c_str(), F_OK) != 0 || !content.empty()) {
         TempDir::WriteFile(file, content);
      }
      struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
      EXPECT_EQ(0, utimes(file.c_str(), times));
      return file;
   }
   std::string TouchHeartbeat(const std::string& hostId, int64_t seconds)
   {
      return Touch(ClusterFiles::HeartbeatFileName(hostId), seconds);
   }
   void WritePowerOnList(const std::string& hostId, const std::string& text, int64_t seconds)
   {
      Touch(ClusterFiles::PowerOnListFileName(hostId), seconds, text);
   }

   // The slave's reply as it goes on the wire.
   static std::string Payload(const FakeDatastoreManager::Reply& reply)
   {
      std::string bytes;
      ClusterFiles::Put<int32_t>(bytes, 0, reply.codes.at(0));
      ClusterFiles::Put<int32_t>(bytes, 4, reply.codes.at(1));
      ClusterFiles::Put<uint32_t>(bytes, 8, static_cast<uint32_t>(reply.text.size()));
      return bytes + reply.text;
   }
   // The request a master sends, as the slave's work item sees it (behind the
   // path and the retry flag).
   static std::shared_ptr<std::istringstream> Behind(const std::string& text)
   {
      auto stream = std::make_shared<std::istringstream>(text);
      std::string path;
      bool retry = false;
      EXPECT_TRUE(Ivex::ReadString(*stream, path));
      *stream >> retry;
      return stream;
   }
   // A reply to the master: its stream behind the path.
   void Reply(ClusterDatastore& datastore, MsgConnection* connection, const ClusterFiles::ReadHeartbeatsReply& reply)
   {
      const std::string payload = ClusterFiles::EncodeReadHeartbeatsReply(reply);
      std::istringstream text(payload.substr(ClusterFiles::kReadHeartbeatsReplyHeaderSize));
      std::string path;
      ASSERT_TRUE(Ivex::ReadString(text, path));
      datastore.ProcessSlaveHeartbeatReadReply(connection, reply.ok != 0, reply.error, text);
   }
   // The type 24 requests sent on the connection.
   static std::vector<ClusterFiles::ReadHeartbeats> Requests(CapturingConnection& connection)
   {
      std::vector<ClusterFiles::ReadHeartbeats> requests;
      for (const Lattix::Ref<MsgLib::Msg>& message : connection.sent) {
         EXPECT_EQ(ClusterFiles::kReadHeartbeatsType, static_cast<int32_t>(message->GetType()));
         ClusterFiles::ReadHeartbeats request;
         std::string problem;
         const std::string text(message->GetData(), message->GetDataLength());
         EXPECT_TRUE(ClusterFiles::DecodeReadHeartbeats(text, request, problem)) << problem;
         requests.push_back(request);
      }
      return requests;
   }

   DatastoreSlaves slaves;
   CapturedLog log;
};

} // namespace OvoTest

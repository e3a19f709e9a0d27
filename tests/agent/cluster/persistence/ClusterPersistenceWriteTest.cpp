#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "agent/cluster/persistence/OVOCompression.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/agent/cluster/persistence/PersistenceTestSupport.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestEvent.h"

namespace {

using Ivex::Cluster::ClusterFileIO;
using Ivex::Cluster::ClusterPersistence;
using Ivex::Cluster::OVOData;
using Lattix::Ref;

// The debug manager's tags as a test sets them.
class WriteFaults : public ClusterFileIO::DebugTagSource {
public:
   explicit WriteFaults(const char* errorName)
   {
      Ref<Ivex::ClusterFileIODebugData> data(Ivex::ClusterFileIODebugData::Create());
      data->SetWriteErrorCode(errorName);
      data_ = data.Get();
      ClusterFileIO::SetDebugTagSource(this);
   }
   ~WriteFaults() { ClusterFileIO::SetDebugTagSource(nullptr); }
   WriteFaults(const WriteFaults&) = delete;
   WriteFaults& operator=(const WriteFaults&) = delete;

   bool IsTagEnabled(const std::string& tag) override { return tag == "ClusterFileIO_WritesFail"; }
   void GetTagData(const std::string& tag, Ref<Ivex::DebugData>& out) override
   {
      out = IsTagEnabled(tag) ? data_ : Ref<Ivex::DebugData>();
   }

private:
   Ref<Ivex::DebugData> data_;
};

// The completions a test saw, in order.
class Completions {
public:
   struct Entry {
      int32_t type;
      int64_t version;
      int32_t result;
      bool operator==(const Entry& other) const
      {
         return type == other.type && version == other.version && result == other.result;
      }
   };

   ClusterPersistence::StoreCompletion Recorder()
   {
      return [this](int32_t type, int64_t version, int32_t result) {
         {
            std::lock_guard<std::mutex> guard(lock_);
            entries_.push_back({type, version, result});
         }
         done_.Raise();
      };
   }
   bool WaitFor(int count) { return done_.WaitFor(count); }
   std::vector<Entry> Entries()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return entries_;
   }

private:
   std::mutex lock_;
   std::vector<Entry> entries_;
   OvoTest::TestEvent done_;
};

std::ostream& operator<<(std::ostream& out, const Completions::Entry& entry)
{
   return out << "{" << entry.type << ", " << entry.version << ", " << entry.result << "}";
}

Ref<OVOData> Compressed(const std::string& text)
{
   Ref<OVOData> data;
   EXPECT_TRUE(Ivex::Cluster::CompressText(text, data));
   return data;
}

Ref<OVOData> Plain(const std::string& text) { return new OVOData(text.data(), static_cast<uint32_t>(text.size()), false, 0); }

std::string DumpText(ClusterPersistence& persistence)
{
   Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
   persistence.Dump(writer.Get(), "");
   return writer->GetString();
}

class ClusterPersistenceWriteTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }

   // Queues one value and waits for its completion and for the work item to
   // end, so that the next value queues a work item of its own.
   void Store(int32_t type, const std::string& name, int64_t version, const Ref<OVOData>& data)
   {
      size_t before = completions_.Entries().size();
      persistence_->QueueStore(type, name, version, data, completions_.Recorder());
      ASSERT_TRUE(completions_.WaitFor(static_cast<int>(before) + 1));
      manager_.JoinItems();
   }

   std::string File(const std::string& name) const { return configuration_.Directory().File(name); }

   OvoTest::RaisedLogLevel clusterLevel_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::ConfigurationDirectory configuration_;
   OvoTest::StandinManager manager_;
   Ref<ClusterPersistence> persistence_{new ClusterPersistence(&manager_, 2)};
   Completions completions_;
};

TEST_F(ClusterPersistenceWriteTest, EachTypeIsWrittenInItsLayoutOwnerOnlyWithTheStickyBit)
{
   const std::string xml = "<HostList><version>7</version></HostList>";
   struct Case {
      int32_t type;
      const char* name;
      bool compressed;
      std::string text;
   };
   const std::vector<Case> cases = {
      {ClusterPersistence::HOSTLIST, "hostlist", false, "host-1\n" + xml},
      {ClusterPersistence::CLUSTER_CONFIG, "clusterconfig", true, "<ConfigInfoEx/>"},
      {ClusterPersistence::VM_METADATA, "vmmetadata", true, std::string(100000, 'v')},
      {ClusterPersistence::KV_STORE, "kvstore", true, "<KvStore/>"},
   };
   // An earlier file of each name is replaced whole.
   for (const Case& c : cases) {
      configuration_.Directory().Write(c.name, std::string(300000, 'o'));
   }
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Store(c.type, c.name, 5, c.compressed ? Compressed(c.text) : Plain(c.text));

      std::string bytes = OvoTest::TempDir::Read(File(c.name));
      if (c.compressed) {
         std::string text;
         ASSERT_TRUE(OvoTest::DecodeCompressedFile(bytes, text));
         EXPECT_EQ(c.text, text);
      } else {
         EXPECT_EQ(c.text, bytes);
      }
      struct stat status;
      ASSERT_EQ(0, stat(File(c.name).c_str(), &status));
      EXPECT_EQ(01600u, status.st_mode & 07777u);
      EXPECT_NE(0, access(File(std::string(c.name) + "_").c_str(), F_OK)) << "the temporary file stays";
   }
   const std::vector<Completions::Entry> expected = {{0, 5, 0}, {1, 5, 0}, {2, 5, 0}, {3, 5, 0}};
   EXPECT_EQ(expected, completions_.Entries());
   EXPECT_EQ(0, persistence_->GetIOError());
}

TEST_F(ClusterPersistenceWriteTest, ValuesQueuedDuringAWriteBecomeOneMoreWriteOfTheLast)
{
   OvoTest::TestEvent firstCompleting;
   OvoTest::TestEvent release;
   std::vector<int64_t> firstSeen;
   persistence_->QueueStore(1, "clusterconfig", 1, Compressed("one"), [&](int32_t, int64_t version, int32_t result) {
      EXPECT_EQ(0, result);
      firstSeen.push_back(version);
      firstCompleting.Raise();
      release.WaitFor();
   });
   ASSERT_TRUE(firstCompleting.WaitFor());

   persistence_->QueueStore(1, "clusterconfig", 2, Compressed("two"), completions_.Recorder());
   persistence_->QueueStore(1, "clusterconfig", 3, Compressed("three"), completions_.Recorder());
   persistence_->QueueStore(1, "clusterconfig", 4, Compressed("four"), completions_.Recorder());
   EXPECT_EQ("ClusterPersistence:\n"
             "   storeDataThreadRunning=true storeCount=1\n"
             "   Pending stores:\n"
             "      type=cluster-config name=clusterconfig\n"
             "   Pending fetches:\n",
             DumpText(*persistence_));
   release.Raise();

   ASSERT_TRUE(completions_.WaitFor(1));
   std::string text;
   ASSERT_TRUE(OvoTest::DecodeCompressedFile(OvoTest::TempDir::Read(File("clusterconfig")), text));
   EXPECT_EQ("four", text);
   manager_.JoinItems();
   // Every value queued after the work ended starts a work item of its own.
   Store(1, "clusterconfig", 5, Compressed("five"));
   EXPECT_EQ(std::vector<int64_t>{1}, firstSeen);
   const std::vector<Completions::Entry> expected = {{1, 4, 0}, {1, 5, 0}};
   EXPECT_EQ(expected, completions_.Entries());
   EXPECT_EQ(2u, manager_.QueuedItems().size());
   EXPECT_EQ("ClusterPersistence:\n"
             "   storeDataThreadRunning=false storeCount=0\n"
             "   Pending fetches:\n",
             DumpText(*persistence_));
}

TEST_F(ClusterPersistenceWriteTest, AFailedWriteLeavesTheOldFileAndSendsTheNextWorkToTheRetryQueue)
{
   configuration_.Directory().Write("clusterconfig", "old contents");
   {
      WriteFaults faults("EIO");
      OvoTest::CapturedLog log;
      Store(1, "clusterconfig", 8, Compressed("new contents"));

      EXPECT_EQ("old contents", OvoTest::TempDir::Read(File("clusterconfig")));
      EXPECT_EQ(0, access(File("clusterconfig_").c_str(), F_OK)) << "the temporary file stays";
      EXPECT_NE(std::string::npos, log.Text().find("Write to " + File("clusterconfig_") + " failed: "))
         << log.Text();
      EXPECT_NE(std::string::npos, log.Text().find("Error writing data")) << log.Text();
      EXPECT_EQ(EIO, persistence_->GetIOError());
   }
   // The next write of any type goes to the retry queue and, done, ends the error.
   Store(2, "vmmetadata", 9, Compressed("metadata"));
   const std::vector<Completions::Entry> expected = {{1, 8, EIO}, {2, 9, 0}};
   EXPECT_EQ(expected, completions_.Entries());
   std::vector<OvoTest::StandinManager::Queued> queued = manager_.QueuedItems();
   ASSERT_EQ(2u, queued.size());
   EXPECT_FALSE(queued[0].retry);
   EXPECT_EQ("clusterconfig", queued[0].description);
   EXPECT_TRUE(queued[1].retry);
   EXPECT_EQ("vmmetadata", queued[1].description);
   EXPECT_EQ(0, persistence_->GetIOError());
   EXPECT_EQ(EIO, persistence_->GetLastIOError());
   EXPECT_EQ("old contents", OvoTest::TempDir::Read(File("clusterconfig")));
}

TEST_F(ClusterPersistenceWriteTest, AWriteThatCannotOpenItsTemporaryFileReportsTheError)
{
   // A directory where the temporary file should go.
   ASSERT_EQ(0, mkdir(File("kvstore_").c_str(), 0700));
   configuration_.Directory().Write("kvstore", "kept");
   Store(3, "kvstore", 2, Compressed("kv"));
   const std::vector<Completions::Entry> expected = {{3, 2, EISDIR}};
   EXPECT_EQ(expected, completions_.Entries());
   EXPECT_EQ("kept", OvoTest::TempDir::Read(File("kvstore")));
   EXPECT_EQ(EISDIR, persistence_->GetIOError());
}

TEST_F(ClusterPersistenceWriteTest, WrittenValuesReadBack)
{
   const std::string text(5000, 'c');
   Store(1, "clusterconfig", 3, Compressed(text));
   Store(0, "hostlist", 3, Plain("host-9\n<HostList/>"));

   bool found = false;
   int32_t error = -1;
   Ref<OVOData> data;
   persistence_->ReadFromFile("clusterconfig", true, found, error, data);
   ASSERT_TRUE(found);
   std::string read;
   ASSERT_TRUE(Ivex::Cluster::UncompressText(*data, read));
   EXPECT_EQ(text, read);
   persistence_->ReadFromFile("hostlist", false, found, error, data);
   ASSERT_TRUE(found);
   EXPECT_EQ("host-9\n<HostList/>", data->ToText());
   EXPECT_FALSE(data->IsCompressed());
}

} // namespace

#include "agent/cluster/persistence/ClusterPersistence.h"

#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "common/InstallPaths.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"
#include "tests/agent/cluster/persistence/PersistenceTestSupport.h"

namespace {

using Ivex::Cluster::ClusterPersistence;
using Ivex::Cluster::OVOData;
using Lattix::Ref;

using OvoTest::ConfigurationDirectory;

class ClusterPersistenceTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }

   OvoTest::RaisedLogLevel clusterLevel_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   ConfigurationDirectory configuration_;
   Ref<ClusterPersistence> persistence_{new ClusterPersistence};
};

TEST_F(ClusterPersistenceTest, AFileReadsBackWithOrWithoutItsLengthWord)
{
   struct Case {
      const char* name;
      std::string contents;
      bool compressed;
      bool found;
      int32_t error;
      std::string data;
      uint32_t uncompressedLength;
      std::string line;
   };
   const std::string stream("\x78\x9c\x01\x02", 4);
   const std::vector<Case> cases = {
      {"host list text, no length word", "host-1\n<obj/>", false, true, 0, "host-1\n<obj/>", 0, ""},
      {"length word then stream", std::string("\x10\x27\x00\x00", 4) + stream, true, true, 0, stream, 10000, ""},
      {"a big length word is little-endian", std::string("\x04\x03\x02\x01", 4) + "z", true, true, 0, "z",
       0x01020304u, ""},
      {"only the length word", std::string("\x05\x00\x00\x00", 4), true, true, 0, "", 5, ""},
      // A short file is no I/O error: not found, nothing recorded.
      {"one byte of the length word", "a", true, false, 0, "", 0, "Short Read of file "},
      {"shorter than the length word", "ab", true, false, 0, "", 0, "Short Read of file "},
      {"three bytes of the length word", "abc", true, false, 0, "", 0, "Short Read of file "},
      {"empty file", "", true, false, 0, "", 0, "Empty persistent store file "},
      {"empty host list file", "", false, false, 0, "", 0, "Empty persistent store file "},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = configuration_.Directory().Write("state", c.contents);
      OvoTest::CapturedLog log;
      bool found = !c.found;
      int32_t error = -1;
      Ref<OVOData> data;

      persistence_->ReadFromFile("state", c.compressed, found, error, data);

      EXPECT_EQ(c.found, found);
      EXPECT_EQ(c.error, error);
      EXPECT_EQ(c.error, persistence_->GetIOError());
      if (!c.line.empty()) {
         EXPECT_NE(std::string::npos, log.Text().find(c.line + path)) << log.Text();
      }
      if (!c.found) {
         continue;
      }
      ASSERT_TRUE(data);
      EXPECT_EQ(c.data, data->ToText());
      EXPECT_EQ(c.compressed, data->IsCompressed());
      EXPECT_EQ(c.uncompressedLength, data->GetUncompressedLength());
   }
}

TEST_F(ClusterPersistenceTest, AMissingFileIsNotFoundWithoutAnError)
{
   OvoTest::CapturedLog log;
   bool found = true;
   int32_t error = -1;
   Ref<OVOData> data;

   persistence_->ReadFromFile("clusterconfig", true, found, error, data);

   EXPECT_FALSE(found);
   EXPECT_EQ(0, error);
   EXPECT_FALSE(data);
   EXPECT_NE(std::string::npos,
             log.Text().find("Open of file " + configuration_.Directory().File("clusterconfig") + " failed: " +
                             "No such file or directory"))
      << log.Text();
}

TEST_F(ClusterPersistenceTest, AFileThatCannotBeReadGivesItsError)
{
   ASSERT_EQ(0, mkdir(configuration_.Directory().File("hostlist").c_str(), 0700));
   OvoTest::CapturedLog log;
   bool found = true;
   int32_t error = 0;
   Ref<OVOData> data;

   persistence_->ReadFromFile("hostlist", false, found, error, data);

   EXPECT_FALSE(found);
   EXPECT_EQ(EISDIR, error);
   EXPECT_FALSE(data);
   EXPECT_NE(std::string::npos,
             log.Text().find("Read of file " + configuration_.Directory().File("hostlist") + " failed: "))
      << log.Text();
}

TEST_F(ClusterPersistenceTest, WithoutTheConfigurationStoreNoRecordIsRead)
{
   bool found = true;
   Ref<OVOData> data;
   persistence_->ReadFromConfigStore(0, false, found, data);
   EXPECT_FALSE(found);
   EXPECT_FALSE(data);
}

} // namespace

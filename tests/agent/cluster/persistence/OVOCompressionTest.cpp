#include "agent/cluster/persistence/OVOCompression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "tests/agent/cluster/persistence/PersistenceTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

using Ivex::Cluster::ClusterPersistence;
using Ivex::Cluster::OVOData;
using Lattix::Ref;

class OVOCompressionTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }

   OvoTest::RaisedLogLevel clusterLevel_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
};

TEST_F(OVOCompressionTest, TextComesBackExactly)
{
   const std::vector<std::string> texts = {
      "x",
      "<ConfigInfoEx><version>3</version></ConfigInfoEx>",
      std::string(3000000, 'a'),  // more than one inflate step, near the deflate ratio
      std::string("\0\x01\xff binary", 10),
   };
   for (const std::string& text : texts) {
      SCOPED_TRACE(text.size());
      OvoTest::CapturedLog log;
      Ref<OVOData> data;
      ASSERT_TRUE(Ivex::Cluster::CompressText(text, data));
      EXPECT_TRUE(data->IsCompressed());
      EXPECT_EQ(text.size(), data->GetUncompressedLength());
      // A plain zlib stream, as any reader of the files takes it.
      std::string decoded;
      ASSERT_TRUE(OvoTest::DecodeCompressedFile(
         OvoTest::LittleEndian<uint32_t>(data->GetUncompressedLength()) + data->ToText(), decoded));
      EXPECT_EQ(text, decoded);

      std::string back;
      ASSERT_TRUE(Ivex::Cluster::UncompressText(*data, back));
      EXPECT_EQ(text, back);
      EXPECT_NE(std::string::npos, log.Text().find("compressed from size " + std::to_string(text.size()) +
                                                   " to size " + std::to_string(data->GetLength()) + " (max "))
         << log.Text();
      EXPECT_NE(std::string::npos, log.Text().find("Uncompressed from size " + std::to_string(data->GetLength()) +
                                                   " to size " + std::to_string(text.size())))
         << log.Text();
   }
}

TEST_F(OVOCompressionTest, AStatedLengthThatCannotBeTrueIsRefused)
{
   const std::string text = "<VirtualMachineMetadata>" + std::string(2000, 'm') + "</VirtualMachineMetadata>";
   const std::string stream = OvoTest::Deflated(text);
   const uint32_t size = static_cast<uint32_t>(text.size());
   const uint32_t streamLength = static_cast<uint32_t>(stream.size());
   struct Case {
      const char* name;
      std::string bytes;
      bool compressed;
      uint32_t uncompressedLength;
      std::string line;
   };
   const std::vector<Case> cases = {
      {"4 GB - 1", stream, true, 0xFFFFFFFFu, "Refusing uncompressed length 4294967295 for "},
      {"negative on the wire", stream, true, 0x80000000u, "Refusing uncompressed length 2147483648 for "},
      {"above 1032 times the stream", stream, true, 1032 * streamLength + 1, "Refusing uncompressed length "},
      {"a length for an empty stream", "", true, 5, "Refusing uncompressed length 5 for 0 compressed bytes"},
      {"one byte short", stream, true, size - 1, "Uncompressed data is longer than the stated "},
      {"one byte more", stream, true, size + 1,
       "Uncompressed length " + std::to_string(size) + " differs from the stated " + std::to_string(size + 1)},
      {"truncated stream", stream.substr(0, stream.size() / 2), true, size, "failed to uncompress with error -5"},
      {"corrupt stream", "not a zlib stream at all", true, size, "failed to uncompress with error -3"},
      {"bytes after the stream", stream + "trailing", true, size, "Compressed value has 8 bytes after its stream"},
      {"a second stream after the stream", stream + stream, true, size, "bytes after its stream"},
      {"length 0", stream, true, 0, "Not a compressed value"},
      {"not compressed", text, false, 0, "Not a compressed value"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      OVOData data(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), c.compressed, c.uncompressedLength);
      std::string out = "untouched";
      EXPECT_FALSE(Ivex::Cluster::UncompressText(data, out));
      EXPECT_EQ("untouched", out);
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
   }
}

TEST_F(OVOCompressionTest, APersistedFileIsCheckedBeforeItsTextIsMade)
{
   OvoTest::ConfigurationDirectory configuration;
   Ref<ClusterPersistence> persistence(new ClusterPersistence);
   const std::string text(5000, 'k');
   const std::string stream = OvoTest::Deflated(text);
   struct Case {
      const char* name;
      uint32_t lengthWord;
      bool uncompresses;
   };
   const std::vector<Case> cases = {
      {"honest", static_cast<uint32_t>(text.size()), true},
      {"4 GB - 1", 0xFFFFFFFFu, false},
      {"negative as an int32", 0xFFFFFFF0u, false},
      {"above 1032 times the stream", static_cast<uint32_t>(1033 * stream.size()), false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      configuration.Directory().Write("kvstore", OvoTest::LittleEndian(c.lengthWord) + stream);
      bool found = false;
      int32_t error = -1;
      Ref<OVOData> data;
      persistence->ReadFromFile("kvstore", true, found, error, data);
      ASSERT_TRUE(found);
      EXPECT_EQ(0, error);
      EXPECT_EQ(c.lengthWord, data->GetUncompressedLength());
      std::string out;
      EXPECT_EQ(c.uncompresses, Ivex::Cluster::UncompressText(*data, out));
      EXPECT_EQ(c.uncompresses ? text : "", out);
   }
}

} // namespace

#include "common/YoxQavHelpers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

using Settings = Zeb::Cluster::VmComponentProtectionSettings;

class YoxQavHelpersTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      Plexo::InitTypeSystem();
   }
};

// A persisted object's text: long enough and repetitive enough to shrink.
std::string SampleText()
{
   std::string text;
   for (int i = 0; i < 200; ++i) {
      text += "<host><hostId>host-" + std::to_string(i % 7) + "</hostId></host>\n";
   }
   return text;
}

TEST_F(YoxQavHelpersTest, CompressedTextComesBackWhole)
{
   std::string text = SampleText();
   std::vector<uint8_t> packed(compressBound(static_cast<uLong>(text.size())));
   uint32_t packedLength = static_cast<uint32_t>(packed.size());
   ASSERT_EQ(Z_OK, YoxQav::Compress(packed.data(), packedLength, text.data(), static_cast<uint32_t>(text.size())));
   EXPECT_LT(packedLength, text.size());

   std::vector<char> unpacked(text.size());
   uint32_t unpackedLength = static_cast<uint32_t>(unpacked.size());
   ASSERT_EQ(Z_OK, YoxQav::Uncompress(unpacked.data(), unpackedLength, packed.data(), packedLength));
   EXPECT_EQ(text, std::string(unpacked.data(), unpackedLength));

   // What zlib itself reads back: the output is a plain zlib stream.
   std::vector<char> direct(text.size());
   uLongf directLength = static_cast<uLongf>(direct.size());
   ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(direct.data()), &directLength, packed.data(), packedLength));
   EXPECT_EQ(text, std::string(direct.data(), directLength));
}

TEST_F(YoxQavHelpersTest, ATooSmallBufferGivesZlibsBufferErrorAndTheCallerRetries)
{
   std::string text = SampleText();
   std::vector<uint8_t> packed(8);
   uint32_t packedLength = static_cast<uint32_t>(packed.size());
   EXPECT_EQ(Z_BUF_ERROR, YoxQav::Compress(packed.data(), packedLength, text.data(), static_cast<uint32_t>(text.size())));

   packed.resize(compressBound(static_cast<uLong>(text.size())));
   packedLength = static_cast<uint32_t>(packed.size());
   ASSERT_EQ(Z_OK, YoxQav::Compress(packed.data(), packedLength, text.data(), static_cast<uint32_t>(text.size())));

   std::vector<char> unpacked(text.size() - 1);
   uint32_t unpackedLength = static_cast<uint32_t>(unpacked.size());
   EXPECT_EQ(Z_BUF_ERROR, YoxQav::Uncompress(unpacked.data(), unpackedLength, packed.data(), packedLength));

   std::vector<uint8_t> damaged(packed.begin(), packed.begin() + packedLength);
   damaged[0] = 0xFF;
   unpacked.resize(text.size());
   unpackedLength = static_cast<uint32_t>(unpacked.size());
   EXPECT_EQ(Z_DATA_ERROR, YoxQav::Uncompress(unpacked.data(), unpackedLength, damaged.data(),
                                              static_cast<uint32_t>(damaged.size())));
}

TEST(YoxQavHelpersDeathTest, MissingBuffersAreFatal)
{
   char buffer[16] = {};
   uint32_t length = sizeof buffer;
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         YoxQav::Compress(nullptr, length, buffer, sizeof buffer);
      },
      "ASSERT common/YoxQavHelpers.cpp:[0-9]+");
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         YoxQav::Uncompress(buffer, length, nullptr, sizeof buffer);
      },
      "ASSERT common/YoxQavHelpers.cpp:[0-9]+");
}

// One settings record as text fields; empty means unset.
struct SettingsFields {
   std::string apd;
   std::string pdl;
   std::string apdCleared;
   std::string terminateDelay;
   std::string hostTimeout;
};

Lattix::Ref<Settings> MakeSettings(const SettingsFields& fields)
{
   Lattix::Ref<Settings> settings(Settings::Create());
   if (!fields.apd.empty()) {
      settings->SetVmStorageProtectionForAPD(fields.apd);
   }
   if (!fields.pdl.empty()) {
      settings->SetVmStorageProtectionForPDL(fields.pdl);
   }
   if (!fields.apdCleared.empty()) {
      settings->SetVmReactionOnAPDCleared(fields.apdCleared);
   }
   if (!fields.terminateDelay.empty()) {
      settings->SetVmTerminateDelayForAPDSec(std::stoi(fields.terminateDelay));
   }
   if (!fields.hostTimeout.empty()) {
      settings->SetEnableAPDTimeoutForHosts(fields.hostTimeout == "true");
   }
   return settings;
}

SettingsFields ReadSettings(const Settings& settings)
{
   SettingsFields fields;
   if (settings.IsSetVmStorageProtectionForAPD()) {
      fields.apd = settings.GetVmStorageProtectionForAPD();
   }
   if (settings.IsSetVmStorageProtectionForPDL()) {
      fields.pdl = settings.GetVmStorageProtectionForPDL();
   }
   if (settings.IsSetVmReactionOnAPDCleared()) {
      fields.apdCleared = settings.GetVmReactionOnAPDCleared();
   }
   if (settings.IsSetVmTerminateDelayForAPDSec()) {
      fields.terminateDelay = std::to_string(settings.GetVmTerminateDelayForAPDSec());
   }
   if (settings.IsSetEnableAPDTimeoutForHosts()) {
      fields.hostTimeout = settings.GetEnableAPDTimeoutForHosts() ? "true" : "false";
   }
   return fields;
}

TEST_F(YoxQavHelpersTest, DefaultStorageResponsesAreApplied)
{
   struct Case {
      const char* name;
      bool warningOnly;
      bool present;
      SettingsFields before;
      SettingsFields after;
   };
   const SettingsFields defaults = {"restartConservative", "restartAggressive", "none", "180", "true"};
   const Case cases[] = {
      {"empty reference", false, false, {}, defaults},
      {"every field replaced", false, true, {"warning", "disabled", "reset", "60", "false"}, defaults},
      {"chosen APD warns, unset PDL defaults", true, true, {"restartAggressive", "", "", "", ""},
       {"warning", "restartAggressive", "none", "", ""}},
      {"disabled responses default", true, true, {"disabled", "disabled", "reset", "60", "false"},
       {"restartConservative", "restartAggressive", "none", "60", "false"}},
      {"chosen PDL warns, unset APD defaults", true, true, {"", "restartAggressive", "none", "", "true"},
       {"restartConservative", "warning", "none", "", "true"}},
      // Exact comparison: only "disabled" itself counts as disabled.
      {"letter case counts", true, true, {"Disabled", "warning", "", "", ""}, {"warning", "warning", "none", "", ""}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Lattix::Ref<Settings> settings;
      if (c.present) {
         settings = MakeSettings(c.before);
      }
      Settings* given = settings.Get();
      YoxQav::ApplyDefaultDaktSettings(c.warningOnly, settings);
      ASSERT_FALSE(settings.IsNull());
      if (c.present) {
         EXPECT_EQ(given, settings.Get());
      }
      SettingsFields after = ReadSettings(*settings);
      EXPECT_EQ(c.after.apd, after.apd);
      EXPECT_EQ(c.after.pdl, after.pdl);
      EXPECT_EQ(c.after.apdCleared, after.apdCleared);
      EXPECT_EQ(c.after.terminateDelay, after.terminateDelay);
      EXPECT_EQ(c.after.hostTimeout, after.hostTimeout);
   }
}

TEST(YoxQavHelpersDeathTest, WarningOnlyNeedsSettings)
{
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         Lattix::Ref<Settings> settings;
         YoxQav::ApplyDefaultDaktSettings(true, settings);
      },
      "ASSERT common/YoxQavHelpers.cpp:[0-9]+");
}

TEST_F(YoxQavHelpersTest, EmptyVmMetadataReplacesTheOldObject)
{
   Lattix::Ref<Ivex::VirtualMachineMetadata> metadata(Ivex::VirtualMachineMetadata::Create());
   metadata->SetFaultDomainId("fd-1");
   metadata->SetVersion(12);
   Lattix::Ref<Ivex::VirtualMachineMetadata> old = metadata;

   Ivex::MakeEmptyVmMetadata(metadata);
   ASSERT_FALSE(metadata.IsNull());
   EXPECT_NE(old.Get(), metadata.Get());
   EXPECT_EQ("fd-1", old->GetFaultDomainId());
   EXPECT_EQ("", metadata->GetFaultDomainId());
   EXPECT_EQ(0, metadata->GetVersion());

   Ivex::HostVmDictionary* dictionary = metadata->GetDictionary();
   Ivex::VmCompatMatrix* compatMatrix = metadata->GetCompatMatrix();
   Ivex::VmProtectionList* protectionList = metadata->GetProtectionList();
   ASSERT_NE(nullptr, dictionary);
   ASSERT_NE(nullptr, compatMatrix);
   ASSERT_NE(nullptr, protectionList);
   EXPECT_EQ(0, dictionary->GetHosts()->GetLength());
   EXPECT_EQ(0, dictionary->GetVms()->GetLength());
   EXPECT_EQ(0, compatMatrix->GetRestartCompat()->GetLength());
   EXPECT_EQ(0, compatMatrix->GetGlissenCompat()->GetLength());
   EXPECT_EQ(0, protectionList->GetVms()->GetLength());

   // Each call makes parts of its own.
   Lattix::Ref<Ivex::VirtualMachineMetadata> second;
   Ivex::MakeEmptyVmMetadata(second);
   EXPECT_NE(dictionary, second->GetDictionary());
   EXPECT_NE(protectionList, second->GetProtectionList());
   EXPECT_TRUE(metadata->Equals(second.Get(), false));
}

TEST_F(YoxQavHelpersTest, SlaveStatesHaveTheirEnumerationNames)
{
   const std::pair<int32_t, std::string> cases[] = {
      {0, "Live"}, {1, "OVOUnreachable"}, {2, "Dead"}, {3, "Partitioned"}, {4, "Isolated"}};
   for (const auto& c : cases) {
      EXPECT_EQ(c.second, Ivex::SlaveStateName(c.first)) << c.first;
   }
   EXPECT_THROW(Ivex::SlaveStateName(5), Lattix::InvalidArgumentException);
   EXPECT_THROW(Ivex::SlaveStateName(-1), Lattix::InvalidArgumentException);
}

} // namespace

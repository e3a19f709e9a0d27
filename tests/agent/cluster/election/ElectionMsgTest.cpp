/*
 * Pins the wire form of an election message: 312 bytes, little-endian integers, fixed offsets and
 * zeroed padding. SampleMessage and GoldenBytes describe the same message twice, once as fields
 * and once as hand-written bytes, so a change to one needs the matching change in the other. The
 * encode test goes from fields to bytes and the decode test from bytes to fields, so neither
 * direction vouches for the other. The remaining tests cover filling a message from its source,
 * naming its type and the limit on id length.
 */
#include "agent/cluster/election/ElectionMsg.h"
#include "tests/support/CapturedLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Ivex::Cluster;

// The wide values use a different digit pair in each byte, so a swapped or shifted byte shows up:
// build 0x0102030405060708 must appear as 08 07 06 05 04 03 02 01. The versions add a negative
// number and the largest signed 64-bit one.
ElectionMsg SampleMessage()
{
   ElectionMsg message;
   message.type = AmMasterMsg;
   message.build = 0x0102030405060708LL;
   message.sequence = 0x1122334455667788LL;
   SetElectionMsgFaultDomainId(message, "fd-7");
   SetElectionMsgHostId(message, "host-42");
   message.electionId = 0x0A0B0C0D0E0F1011LL;
   message.remaining = 10000000;
   message.goodness = 0xFEDCBA9876543210ULL;
   message.tcpPort = 8182;
   message.versions[0] = 1;
   message.versions[1] = -1;
   message.versions[2] = 0x100;
   message.versions[3] = 0x7FFFFFFFFFFFFFFFLL;
   message.skarnInitialized = 1;
   return message;
}

// The sample's wire bytes, written out by hand: every byte not listed is 0.
std::vector<uint8_t> GoldenBytes()
{
   struct Run {
      size_t offset;
      std::vector<uint8_t> bytes;
   };
   const Run runs[] = {
      {0, {0x02, 0x00, 0x00, 0x00}},
      {8, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {16, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {24, {0x04, 0x00, 0x00, 0x00}},
      {28, {'f', 'd', '-', '7'}},
      {132, {0x07, 0x00, 0x00, 0x00}},
      {136, {'h', 'o', 's', 't', '-', '4', '2'}},
      {240, {0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A}},
      {248, {0x80, 0x96, 0x98, 0x00}},
      {256, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}},
      {264, {0xF6, 0x1F, 0x00, 0x00}},
      {272, {0x01, 0, 0, 0, 0, 0, 0, 0}},
      {280, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {288, {0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {296, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {304, {0x01}},
   };
   // The last field is one byte at 304; seven padding bytes round 305 up to 312, a multiple of 8.
   std::vector<uint8_t> golden(312, 0);
   for (const auto& run : runs) {
      // Nothing checks the bounds here, so each run must end within the 312 bytes. The last one
      // ends at 305.
      std::memcpy(golden.data() + run.offset, run.bytes.data(), run.bytes.size());
   }
   return golden;
}

TEST(ElectionMsgWire, EncodesTheGoldenRecordAtEveryOffset)
{
   // This must stop the test when it fails, because the loop below indexes the 312-byte golden
   // vector up to kElectionMsgSize.
   ASSERT_EQ(kElectionMsgSize, 312u);
   uint8_t bytes[kElectionMsgSize];
   // The filler makes a byte the encoder leaves untouched differ from the golden 0, so padding
   // such as 4 to 7 has to be written too.
   std::memset(bytes, 0xEE, sizeof(bytes));
   EncodeElectionMsg(SampleMessage(), bytes);
   std::vector<uint8_t> golden = GoldenBytes();
   for (size_t offset = 0; offset < kElectionMsgSize; ++offset) {
      EXPECT_EQ(bytes[offset], golden[offset]) << "offset " << offset;
   }
}

TEST(ElectionMsgWire, DecodesTheGoldenRecordIgnoringPadding)
{
   uint8_t bytes[kElectionMsgSize];
   std::vector<uint8_t> golden = GoldenBytes();
   std::memcpy(bytes, golden.data(), sizeof(bytes));
   // Padding is not interpreted.
   for (size_t offset : {4u, 5u, 6u, 7u, 129u, 130u, 131u, 237u, 238u, 239u, 252u, 255u, 268u, 271u, 305u, 311u}) {
      // The offsets fall in the gaps between fields. For example the fault domain id starts at 28
      // and has room for 100 bytes and a terminator, which ends it at 128 and leaves 129 to 131
      // before the length at 132.
      bytes[offset] = 0xEE;
   }
   ElectionMsg decoded = DecodeElectionMsg(bytes);
   ElectionMsg expected = SampleMessage();
   EXPECT_EQ(decoded.type, expected.type);
   EXPECT_EQ(decoded.build, expected.build);
   EXPECT_EQ(decoded.sequence, expected.sequence);
   EXPECT_EQ(decoded.faultDomainIdLength, 4);
   EXPECT_STREQ(decoded.faultDomainId, "fd-7");
   EXPECT_EQ(decoded.hostIdLength, 7);
   EXPECT_STREQ(decoded.hostId, "host-42");
   EXPECT_EQ(decoded.electionId, expected.electionId);
   EXPECT_EQ(decoded.remaining, expected.remaining);
   EXPECT_EQ(decoded.goodness, expected.goodness);
   EXPECT_EQ(decoded.tcpPort, expected.tcpPort);
   for (int i = 0; i < kElectionVersionCount; ++i) {
      EXPECT_EQ(decoded.versions[i], expected.versions[i]) << i;
   }
   EXPECT_EQ(decoded.skarnInitialized, 1);
}

TEST(ElectionMsgWire, NegativeLengthsDecodeAsSigned)
{
   std::vector<uint8_t> golden = GoldenBytes();
   uint8_t bytes[kElectionMsgSize];
   std::memcpy(bytes, golden.data(), sizeof(bytes));
   // Offset 132 holds the host id length. Four 0xFF bytes are -1 as a signed 32-bit number, where
   // an unsigned reading would give 4294967295.
   std::memset(bytes + 132, 0xFF, 4);
   EXPECT_EQ(DecodeElectionMsg(bytes).hostIdLength, -1);
}

TEST(ElectionMsgBuild, FillsEveryFieldButTheRemainingTime)
{
   ElectionMsgSource source;
   source.build = 77;
   source.tcpPort = 9000;
   // 100 bytes is the longest id accepted; the death test below uses 101.
   source.hostId = std::string(100, 'h');
   source.faultDomainId = "domain";
   source.goodness = 3;
   source.versions[0] = 5;
   source.versions[3] = 9;
   source.skarnInitialized = true;
   ElectionMsg message;
   // Both fields are preset to tell them apart afterwards: remaining must keep 1234, while
   // sequence must go from 99 back to 0.
   message.remaining = 1234;
   message.sequence = 99;
   BuildElectionMsg(message, StartElectionMsg, 555, source);
   EXPECT_EQ(message.type, StartElectionMsg);
   EXPECT_EQ(message.build, 77);
   EXPECT_EQ(message.sequence, 0);
   EXPECT_EQ(message.remaining, 1234u);
   EXPECT_EQ(message.electionId, 555);
   EXPECT_EQ(message.goodness, 3u);
   EXPECT_EQ(message.tcpPort, 9000);
   EXPECT_EQ(message.hostIdLength, 100);
   EXPECT_EQ(std::string(message.hostId), source.hostId);
   EXPECT_EQ(message.faultDomainIdLength, 6);
   EXPECT_STREQ(message.faultDomainId, "domain");
   EXPECT_EQ(message.versions[0], 5);
   EXPECT_EQ(message.versions[3], 9);
   EXPECT_EQ(message.skarnInitialized, 1);
}

TEST(ElectionMsgBuild, NamesTheMessageTypes)
{
   struct Case {
      int32_t type;
      const char* name;
   };
   // Values outside 0 to 4 keep their signed number in the text, so an unexpected type can still
   // be recognised in a log.
   const Case cases[] = {{0, "StartupMsg"},         {1, "StartElectionMsg"}, {2, "AmMasterMsg"},
                         {3, "HostListVersionMsg"}, {4, "ForceMasterMsg"},   {5, "UnknownMsg(5)"},
                         {-1, "UnknownMsg(-1)"}};
   for (const auto& c : cases) {
      EXPECT_EQ(ElectionMsgTypeName(c.type), c.name);
   }
}

TEST(ElectionMsgBuildDeathTest, RefusesAnIdOverOneHundredBytes)
{
   ElectionMsg message;
   OVO_EXPECT_PANIC(SetElectionMsgHostId(message, std::string(101, 'x')),
                    "ASSERT agent/cluster/election/ElectionMsg\\.cpp:");
}

} // namespace

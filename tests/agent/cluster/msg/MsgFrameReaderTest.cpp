#include "agent/cluster/msg/MsgFrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/PeerTransportTestSupport.h"

namespace {

using MsgLib::Msg;
using MsgLib::MsgFrameReader;
using OvoTest::MsgBytes;

struct Seen {
   int32_t type;
   int32_t length;
   std::string payload;
};

// A payload that shows every byte's place.
std::string Pattern(size_t length, int seed)
{
   std::string bytes(length, '\0');
   for (size_t i = 0; i < length; ++i) {
      bytes[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xff);
   }
   return bytes;
}

std::string Message(int32_t type, const std::string& payload)
{
   std::string bytes = MsgBytes(static_cast<int32_t>(payload.size() + 8), type);
   bytes.replace(8, std::string::npos, payload);
   return bytes;
}

// Feeds the bytes in reads of the given sizes (each cut to the free room; the last size
// repeats), as the stream would deliver them.
std::vector<Seen> Feed(MsgFrameReader& reader, const std::string& bytes, const std::vector<size_t>& reads)
{
   std::vector<Seen> seen;
   auto dispatch = [&seen](const Lattix::Ref<Msg>& message) {
      seen.push_back({message->GetType(), message->GetLength(),
                      std::string(message->GetData(), message->GetDataLength())});
      return true;
   };
   size_t at = 0;
   for (size_t read = 0; at < bytes.size(); ++read) {
      size_t want = reads[std::min(read, reads.size() - 1)];
      size_t count = std::min({want, bytes.size() - at, static_cast<size_t>(reader.FreeLength())});
      memcpy(reader.FreeSpace(), bytes.data() + at, count);
      at += count;
      EXPECT_TRUE(reader.Received(static_cast<int32_t>(count), dispatch));
   }
   return seen;
}

class FrameReader : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }
};

TEST_F(FrameReader, AssemblesMessagesWhateverTheReadBoundaries)
{
   const std::string small = Pattern(4, 1);
   const std::string fill = Pattern(9997 - 8, 2);
   const std::string after = Pattern(12, 3);
   const std::string largest = Pattern(2000000 - 8, 4);
   struct Case {
      const char* name;
      std::vector<std::string> messages;  // each a whole message's bytes
      std::vector<size_t> reads;
   };
   const Case cases[] = {
      {"two in one read", {Message(1, small), Message(2, "")}, {20}},
      {"empty payload", {Message(5, "")}, {8}},
      {"type 99", {Message(99, small)}, {12}},
      {"header 3 then 5 at the end of a full buffer", {Message(1, fill), Message(2, after)}, {10000, 5, 12}},
      {"one byte at a time", {Message(1, small), Message(2, ""), Message(3, after)}, {1}},
      {"header and payload apart", {Message(7, after), Message(8, small)}, {8, 12, 8, 4}},
      {"largest through many reads", {Message(6, largest), Message(9, small)}, {10000}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string bytes;
      for (const std::string& message : c.messages) {
         bytes += message;
      }
      MsgFrameReader reader;
      std::vector<Seen> seen = Feed(reader, bytes, c.reads);
      ASSERT_EQ(c.messages.size(), seen.size());
      for (size_t i = 0; i < seen.size(); ++i) {
         EXPECT_EQ(c.messages[i].substr(8), seen[i].payload);
         EXPECT_EQ(static_cast<int32_t>(c.messages[i].size()), seen[i].length);
         int32_t type;
         memcpy(&type, c.messages[i].data() + 4, 4);
         EXPECT_EQ(type, seen[i].type);
      }
      EXPECT_EQ(0u, reader.GetReadPos());
      EXPECT_EQ(0u, reader.GetReadLimit());
   }
}

TEST_F(FrameReader, HeaderCutAtTheEndOfAFullBufferMovesToTheFront)
{
   std::string bytes = Message(1, Pattern(9997 - 8, 5)) + Message(2, "abc").substr(0, 3);
   MsgFrameReader reader;
   ASSERT_EQ(10000, reader.FreeLength());
   memcpy(reader.FreeSpace(), bytes.data(), bytes.size());
   int dispatched = 0;
   EXPECT_TRUE(reader.Received(10000, [&](const Lattix::Ref<Msg>&) { return ++dispatched > 0; }));
   EXPECT_EQ(1, dispatched);
   EXPECT_EQ(0u, reader.GetReadPos());
   EXPECT_EQ(3u, reader.GetReadLimit());
   EXPECT_EQ(9997, reader.FreeLength());
}

TEST_F(FrameReader, LengthOutsideTheLimitsFailsWithoutDispatch)
{
   const int32_t lengths[] = {7, 0, -1, 2000001, INT_MIN, INT_MAX};
   for (int32_t length : lengths) {
      SCOPED_TRACE(length);
      // A good message first: it arrives, the bad header after it does not.
      std::string bytes = Message(1, "ok") + MsgBytes(8, 2);
      memcpy(&bytes[10], &length, 4);
      MsgFrameReader reader;
      memcpy(reader.FreeSpace(), bytes.data(), bytes.size());
      std::vector<int32_t> types;
      EXPECT_THROW(reader.Received(static_cast<int32_t>(bytes.size()),
                                   [&](const Lattix::Ref<Msg>& message) {
                                      types.push_back(message->GetType());
                                      return true;
                                   }),
                   Lattix::NotSupportedException);
      EXPECT_EQ(std::vector<int32_t>{1}, types);
   }
}

TEST_F(FrameReader, StopsWhenTheDispatchSaysClosed)
{
   std::string bytes = Message(1, "a") + Message(2, "b");
   MsgFrameReader reader;
   memcpy(reader.FreeSpace(), bytes.data(), bytes.size());
   int dispatched = 0;
   EXPECT_FALSE(reader.Received(static_cast<int32_t>(bytes.size()), [&](const Lattix::Ref<Msg>&) {
      ++dispatched;
      return false;
   }));
   EXPECT_EQ(1, dispatched);
}

} // namespace

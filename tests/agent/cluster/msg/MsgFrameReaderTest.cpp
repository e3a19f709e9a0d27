/*
 * Drives MsgFrameReader directly, without a socket: bytes are copied into its free space and
 * announced with a count, and a callback collects the messages it completes. Small builders make
 * whole messages with an 8-byte header, and a feeding loop cuts them into reads of chosen sizes.
 * The cases check reassembly, the read positions left behind, refused lengths and stopping on
 * request. The last one compares heap use before and after many readers each hold the start of a
 * large message.
 */
#include "agent/cluster/msg/MsgFrameReader.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <cstddef>
// The sanitizer runtime's own count; its header ships only with another compiler here.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/PeerTransportTestSupport.h"

namespace {

using MsgLib::Msg;
using MsgLib::MsgFrameReader;
using OvoTest::MsgBytes;

// What the callback saw of one message; length counts the 8 header bytes, payload does not.
struct Seen {
   int32_t type;
   int32_t length;
   std::string payload;
};

// A payload that shows every byte's place.
std::string Pattern(size_t length, int seed)
{
   // Seed 1 gives 1, 8, 15, 22 and so on. As 7 is odd, the values repeat only after 256 bytes, so
   // lost, doubled or shifted bytes show up in the comparison.
   std::string bytes(length, '\0');
   for (size_t i = 0; i < length; ++i) {
      bytes[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xff);
   }
   return bytes;
}

std::string Message(int32_t type, const std::string& payload)
{
   // A 4-byte payload gives a 12-byte message. The filler behind the header is then replaced by
   // the payload.
   std::string bytes = MsgBytes(static_cast<int32_t>(payload.size() + 8), type);
   bytes.replace(8, std::string::npos, payload);
   return bytes;
}

// Feeds the bytes in reads of the given sizes (each cut to the free room; the last size
// repeats), as the stream would deliver them.
std::vector<Seen> Feed(MsgFrameReader& reader, const std::string& bytes, const std::vector<size_t>& reads)
{
   // The list of reads must not be empty and its last size must be above zero, or the loop below
   // would not end.
   std::vector<Seen> seen;
   auto dispatch = [&seen](const Lattix::Ref<Msg>& message) {
      seen.push_back({message->GetType(), message->GetLength(),
                      std::string(message->GetData(), message->GetDataLength())});
      // True asks the reader to go on with the next message in its buffer.
      return true;
   };
   size_t at = 0;
   for (size_t read = 0; at < bytes.size(); ++read) {
      size_t want = reads[std::min(read, reads.size() - 1)];
      // Free space and length are asked for anew in each round, because Received can change both.
      size_t count = std::min({want, bytes.size() - at, static_cast<size_t>(reader.FreeLength())});
      memcpy(reader.FreeSpace(), bytes.data() + at, count);
      at += count;
      EXPECT_TRUE(reader.Received(static_cast<int32_t>(count), dispatch));
   }
   return seen;
}

// The heap in use by the whole process.
size_t AllocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
   return __sanitizer_get_current_allocated_bytes();
#else
   struct mallinfo2 info = mallinfo2();
   // Blocks that malloc maps on their own are counted only in hblkhd; without it large message
   // blocks could go unnoticed.
   return info.uordblks + info.hblkhd;
#endif
}

class FrameReader : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }
};

TEST_F(FrameReader, AssemblesMessagesWhateverTheReadBoundaries)
{
   const std::string small = Pattern(4, 1);
   // With its header this message takes 9997 bytes, leaving 3 of a 10000-byte read for the next
   // header.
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
         // The type is the second 4-byte field of the header, after the length.
         int32_t type;
         memcpy(&type, c.messages[i].data() + 4, 4);
         EXPECT_EQ(type, seen[i].type);
      }
      // With nothing left over, both positions are back at the start of the buffer.
      EXPECT_EQ(0u, reader.GetReadPos());
      EXPECT_EQ(0u, reader.GetReadLimit());
   }
}

TEST_F(FrameReader, HeaderCutAtTheEndOfAFullBufferMovesToTheFront)
{
   std::string bytes = Message(1, Pattern(9997 - 8, 5)) + Message(2, "abc").substr(0, 3);
   MsgFrameReader reader;
   // Also guards the copy below, which writes exactly 9997 + 3 = 10000 bytes.
   ASSERT_EQ(10000, reader.FreeLength());
   memcpy(reader.FreeSpace(), bytes.data(), bytes.size());
   int dispatched = 0;
   EXPECT_TRUE(reader.Received(10000, [&](const Lattix::Ref<Msg>&) { return ++dispatched > 0; }));
   EXPECT_EQ(1, dispatched);
   EXPECT_EQ(0u, reader.GetReadPos());
   EXPECT_EQ(3u, reader.GetReadLimit());
   // The 3 header bytes kept at the front leave 10000 - 3 free, so the rest of the header can
   // follow them.
   EXPECT_EQ(9997, reader.FreeLength());
}

TEST_F(FrameReader, LengthOutsideTheLimitsFailsWithoutDispatch)
{
   // 7 and 2000001 lie just outside the accepted range of 8 to 2000000; the negative and extreme
   // values would expose a check that is unsigned or overflows.
   const int32_t lengths[] = {7, 0, -1, 2000001, INT_MIN, INT_MAX};
   for (int32_t length : lengths) {
      SCOPED_TRACE(length);
      // A good message first: it arrives, the bad header after it does not.
      std::string bytes = Message(1, "ok") + MsgBytes(8, 2);
      // The first message takes 8 + 2 bytes, so the second header, and its length field, starts at
      // offset 10.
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
      // The exception leaves Received only after the good message was dispatched.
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
   // Both messages were in the buffer, yet the second is not dispatched after the callback
   // returned false.
   EXPECT_EQ(1, dispatched);
}

} // namespace

namespace {

TEST_F(FrameReader, AMessageBegunHoldsAboutWhatArrivedNotWhatItsHeaderDeclares)
{
   struct Case {
      const char* name;
      size_t sent;  // of the message, its header included
   };
   const Case cases[] = {{"the header alone", 8}, {"a few bytes more", 1000}, {"a receive buffer's worth", 10000}};
   constexpr int kReaders = 100;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string bytes = MsgBytes(2000000, 1).substr(0, c.sent);
      // Taken after the input string exists, so that only the readers and what they hold are
      // counted.
      const size_t before = AllocatedBytes();
      // Keeps every reader alive until the second measurement.
      std::vector<std::unique_ptr<MsgFrameReader>> readers;
      for (int i = 0; i < kReaders; ++i) {
         readers.push_back(std::make_unique<MsgFrameReader>());
         memcpy(readers.back()->FreeSpace(), bytes.data(), bytes.size());
         EXPECT_TRUE(readers.back()->Received(static_cast<int32_t>(bytes.size()), [](const Lattix::Ref<Msg>&) {
            ADD_FAILURE() << "dispatched";
            return true;
         }));
      }
      const size_t used = AllocatedBytes() - before;
      // The receive buffer, and the message's block at most twice what came or 4 KB.
      const size_t bound = kReaders * (MsgFrameReader::kReadCapacity + std::max<size_t>(2 * c.sent, 4096) + 1024);
      // For the header alone, 2 * 8 is below the 4096 floor; for 10000 bytes the block may take
      // 20000. The extra 1024 per reader allows for other overhead. Reserving the declared 2000000
      // bytes up front would go far past each bound.
      EXPECT_LT(used, bound) << used / kReaders << " bytes per reader";
   }
}

} // namespace

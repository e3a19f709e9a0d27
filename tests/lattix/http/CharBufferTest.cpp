// The fixed and the dynamic character buffer: offsets, the prepend reserve,
// growth and compaction, and write-outs to a real loopback TCP stream.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "lattix/http/CharBuffer.h"
#include "lattix/http/DynamicCharBuffer.h"
#include "lattix/http/FixedCharBuffer.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StaticInit.h"
#include "lattix/system/Stream.h"
#include "lattix/system/TCPClientSocket.h"
#include "lattix/system/TCPServerSocket.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Exception;
using Lattix::Ref;
using Lattix::Http::CharBuffer;
using Lattix::Http::DynamicCharBuffer;
using Lattix::Http::FixedCharBuffer;
using Lattix::System::Stream;
using OvoTest::Outcome;
using OvoTest::SeenError;

// Lets one table drive both implementations through the CharBuffer interface, so rows for the two
// kinds can state where they agree and where they differ.
enum class Kind { Fixed, Dynamic };

const char* KindName(Kind kind)
{
   return kind == Kind::Fixed ? "fixed" : "dynamic";
}

// size: the fixed capacity or the dynamic allocation size.
Ref<CharBuffer> MakeBuffer(Kind kind, uint64_t size, uint64_t reserve)
{
   if (kind == Kind::Fixed) {
      return Ref<CharBuffer>(new FixedCharBuffer(size, reserve));
   }
   return Ref<CharBuffer>(new DynamicCharBuffer(size, reserve));
}

// Returns the number of bytes taken, which for a full fixed buffer is less than the text. Tests
// that need the whole text in the buffer check the result.
uint64_t WriteText(CharBuffer* buffer, const std::string& text)
{
   return buffer->Write(text.data(), text.size());
}

// When the room in front is too small, the leading bytes of the text are the ones taken: of
// "0123456789" with a room of 4, "0123" goes in.
uint64_t PrependText(CharBuffer* buffer, const std::string& text)
{
   return buffer->Prepend(text.data(), text.size());
}

// Reads the unread bytes of a read-mode buffer, in reads of at most step bytes.
std::string ReadAll(CharBuffer* buffer, uint64_t step = 5)
{
   // Expects Flip to have been called and consumes what it reads. The end is the first read that
   // returns 0, so a step of 0 would return an empty text at once. A small step makes reads begin
   // and end in the middle of chunks.
   std::string text;
   std::vector<char> part(step);
   for (;;) {
      uint64_t copied = buffer->Read(part.data(), step);
      if (copied == 0) {
         return text;
      }
      text.append(part.data(), copied);
   }
}

// Distinct bytes, so that a misplaced region shows.
std::string Pattern(size_t length, uint32_t seed = 1)
{
   std::string text(length, '\0');
   // Unsigned arithmetic wraps in a defined way, so a seed gives the same text on each run. The
   // letter comes from the upper bits because the low bits of such a generator repeat after a few
   // steps.
   uint32_t state = seed;
   for (size_t i = 0; i < length; ++i) {
      state = state * 1103515245u + 12345u;
      text[i] = static_cast<char>('a' + (state >> 16) % 26);
   }
   return text;
}

// The values count from the beginning of the first chunk, not from the start of the data. With a
// reserve of 2 and three bytes written, start is 2 and position is 5. In the dynamic buffer they
// run on across chunk boundaries.
struct Offsets {
   uint64_t capacity;
   uint64_t start;
   uint64_t position;
   uint64_t limit;
};

void ExpectOffsets(const Offsets& expected, CharBuffer* buffer)
{
   EXPECT_EQ(expected.capacity, buffer->GetCapacity());
   EXPECT_EQ(expected.start, buffer->GetStart());
   EXPECT_EQ(expected.position, buffer->GetPosition());
   EXPECT_EQ(expected.limit, buffer->GetLimit());
}

TEST(CharBuffer, ConstructionChecksTheReserveAgainstTheSize)
{
   struct Case {
      Kind kind;
      uint64_t size;
      uint64_t reserve;
      const char* error;
   };
   // A reserve equal to the size is allowed and leaves a first chunk, or a whole fixed buffer,
   // without room for a body. Size 0 is legal for the fixed kind and not for the dynamic one. The
   // row 0/10 breaks both dynamic rules and expects the reserve message, which pins the order of
   // the two checks.
   const Case cases[] = {
      {Kind::Fixed, 0, 0, nullptr},
      {Kind::Fixed, 100, 100, nullptr},
      {Kind::Fixed, 16344, 2048, nullptr},
      {Kind::Fixed, 100, 200, "Prepend reserve exceeds capacity"},
      {Kind::Fixed, 0, 1, "Prepend reserve exceeds capacity"},
      {Kind::Dynamic, 16, 16, nullptr},
      {Kind::Dynamic, 16344, 2048, nullptr},
      {Kind::Dynamic, 0, 0, "Allocation size must be non-zero"},
      {Kind::Dynamic, 0, 10, "Prepend reserve exceeds allocation size"},
      {Kind::Dynamic, 16, 17, "Prepend reserve exceeds allocation size"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(KindName(c.kind)) + " " + std::to_string(c.size) + "/" + std::to_string(c.reserve));
      if (c.error != nullptr) {
         try {
            MakeBuffer(c.kind, c.size, c.reserve);
            ADD_FAILURE() << "no exception";
         } catch (const Lattix::InvalidArgumentException& exception) {
            EXPECT_STREQ(c.error, exception.what());
         }
         continue;
      }
      Ref<CharBuffer> buffer = MakeBuffer(c.kind, c.size, c.reserve);
      EXPECT_EQ(c.reserve, buffer->GetPrependReserve());
      // A new buffer is ready for writing without a Flip: start and position stand at the reserve,
      // and limit stands at the capacity.
      ExpectOffsets({c.size, c.reserve, c.reserve, c.size}, buffer.Get());
   }
}

TEST(CharBuffer, WriteTakesWhatFitsOrGrowsByWholeChunks)
{
   struct Case {
      Kind kind;
      uint64_t size;
      uint64_t reserve;
      size_t written;
      uint64_t taken;
      uint64_t capacity;
   };
   // A dynamic buffer's capacity is reserve plus data, rounded up to whole chunks: 3 + 24 = 27
   // needs four chunks of 8, or 32, while 0 + 24 fills three exactly and adds no spare one. With
   // 8/8 the first chunk is all reserve, so a single byte already takes the capacity to 16. A
   // fixed 10/4 has room for 6 and drops the rest of a longer text.
   const Case cases[] = {
      {Kind::Fixed, 0, 0, 5, 0, 0},
      {Kind::Fixed, 10, 4, 3, 3, 10},
      {Kind::Fixed, 10, 4, 6, 6, 10},
      {Kind::Fixed, 10, 4, 20, 6, 10},
      {Kind::Dynamic, 8, 0, 8, 8, 8},
      // Three allocation sizes: a fourth chunk only when a reserve comes first.
      {Kind::Dynamic, 8, 3, 24, 24, 32},
      {Kind::Dynamic, 8, 0, 24, 24, 24},
      {Kind::Dynamic, 8, 8, 1, 1, 16},
      {Kind::Dynamic, 8, 2, 0, 0, 8},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(KindName(c.kind)) + " " + std::to_string(c.size) + "/" + std::to_string(c.reserve) +
                   " writing " + std::to_string(c.written));
      Ref<CharBuffer> buffer = MakeBuffer(c.kind, c.size, c.reserve);
      std::string text = Pattern(c.written);
      EXPECT_EQ(c.taken, WriteText(buffer.Get(), text));
      // In write mode limit follows the capacity as it grows, while start stays at the reserve.
      ExpectOffsets({c.capacity, c.reserve, c.reserve + c.taken, c.capacity}, buffer.Get());
      buffer->Flip();
      EXPECT_EQ(text.substr(0, c.taken), ReadAll(buffer.Get()));
   }
}

TEST(CharBuffer, PrependPutsBytesInFrontOfTheDataUpToTheFreeRoom)
{
   struct Case {
      const char* name;
      Kind kind;
      uint64_t size;
      uint64_t reserve;
      std::string body;
      std::string head;
      uint64_t taken;
      std::string read;
   };
   // The free room is the distance from offset 0 to start, and a prepend does not add chunks in
   // front. In the last row the body covers offsets 3 to 13 in chunks of 4, and the head fills 0
   // to 3.
   const Case cases[] = {
      {"head fits", Kind::Fixed, 16, 2, "abc", "xy", 2, "xyabc"},
      {"head fits", Kind::Dynamic, 16, 2, "abc", "xy", 2, "xyabc"},
      {"head larger than the room", Kind::Fixed, 16, 4, "ab", "0123456789", 4, "0123ab"},
      {"head larger than the room", Kind::Dynamic, 16, 4, "ab", "0123456789", 4, "0123ab"},
      {"no reserve", Kind::Fixed, 16, 0, "ab", "x", 0, "ab"},
      {"no reserve", Kind::Dynamic, 16, 0, "ab", "x", 0, "ab"},
      {"body over several chunks", Kind::Dynamic, 4, 3, "abcdefghij", "xyz", 3, "xyzabcdefghij"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(KindName(c.kind)) + " " + c.name);
      Ref<CharBuffer> buffer = MakeBuffer(c.kind, c.size, c.reserve);
      WriteText(buffer.Get(), c.body);
      EXPECT_EQ(c.taken, PrependText(buffer.Get(), c.head));
      // Each byte taken lowers start by one: a reserve of 4 with 4 bytes taken leaves start at 0.
      EXPECT_EQ(c.reserve - c.taken, buffer->GetStart());
      buffer->Flip();
      EXPECT_EQ(c.read, ReadAll(buffer.Get(), 3));
      // Reading moves start along with position; an empty read changes nothing.
      char byte = 0;
      EXPECT_EQ(0u, buffer->Read(&byte, 1));
      EXPECT_EQ(buffer->GetLimit(), buffer->GetPosition());
      EXPECT_EQ(buffer->GetPosition(), buffer->GetStart());
   }
}

TEST(CharBuffer, CompactKeepsTheUnreadBytesAndTheReserve)
{
   // Write first, prepend headFirst, Flip, read some bytes, Compact; then
   // prepend headAfter, write more, Flip: everything unread comes out in order.
   struct Case {
      const char* name;
      Kind kind;
      uint64_t size;
      uint64_t reserve;
      std::string first;
      std::string headFirst;
      uint64_t readCount;
      Offsets compacted;
      std::string headAfter;
      std::string more;
      std::string read;
   };
   // A fixed buffer moves its unread bytes: "abcdefgh" at 4 to 12 with three read leaves five
   // bytes, which land at 4 to 9. A dynamic buffer drops chunks and moves nothing. A chunk goes if
   // position is beyond it and what remains in front is still at least the reserve. With 8/2 and
   // position 17, dropping one chunk leaves 9, but dropping a second would leave 1, so it stays.
   const Case cases[] = {
      {"unread bytes move down to the reserve", Kind::Fixed, 16, 4, "abcdefgh", "", 3, {16, 4, 9, 16}, "", "XY",
       "defghXY"},
      {"nothing moves while position lies within the reserve", Kind::Fixed, 16, 4, "ab", "xy", 0, {16, 2, 6, 16}, "",
       "c", "xyabc"},
      {"a start below the reserve stays", Kind::Fixed, 16, 4, "ab", "xy", 1, {16, 3, 6, 16}, "Q", "", "Qyab"},
      {"everything read", Kind::Fixed, 8, 2, "abcdef", "", 6, {8, 2, 2, 8}, "h", "g", "hg"},
      {"position at one allocation size with no reserve drops no chunk", Kind::Dynamic, 8, 0, "abcdefghijkl", "", 8,
       {16, 8, 12, 16}, "", "m", "ijklm"},
      {"position past the first chunk but by less than the reserve drops nothing", Kind::Dynamic, 8, 2,
       "abcdefghij", "", 7, {16, 9, 12, 16}, "", "k", "hijk"},
      {"a read chunk in front is dropped, not one that would leave less than the reserve", Kind::Dynamic, 8, 2, "abcdefghijklmnopqrst", "", 15, {16, 9, 14, 16}, "",
       "", "pqrst"},
      {"two read chunks in front are dropped", Kind::Dynamic, 4, 1, "abcdefghijk", "", 9, {4, 2, 4, 4}, "Z", "",
       "Zjk"},
      {"a later prepend crosses a chunk boundary", Kind::Dynamic, 4, 2, "abcdef", "", 3, {8, 5, 8, 8}, "XYZ", "",
       "XYZdef"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(KindName(c.kind)) + " " + c.name);
      Ref<CharBuffer> buffer = MakeBuffer(c.kind, c.size, c.reserve);
      WriteText(buffer.Get(), c.first);
      PrependText(buffer.Get(), c.headFirst);
      buffer->Flip();
      // The extra element keeps the array non-empty for the rows that read 0 bytes.
      std::vector<char> skipped(c.readCount + 1);
      EXPECT_EQ(c.readCount, buffer->Read(skipped.data(), c.readCount));
      buffer->Compact();
      // Compact also switches back to write mode: position is now the end of the unread data and
      // limit the capacity, which is why the prepend and the write can follow without a Clear.
      ExpectOffsets(c.compacted, buffer.Get());
      // In the chunk-crossing row start is 5 with chunks of 4, so the three bytes take offsets 2
      // to 5 and lie in two chunks.
      EXPECT_EQ(c.headAfter.size(), PrependText(buffer.Get(), c.headAfter));
      EXPECT_EQ(c.more.size(), WriteText(buffer.Get(), c.more));
      buffer->Flip();
      EXPECT_EQ(c.read, ReadAll(buffer.Get()));
   }
}

TEST(CharBuffer, ClearReturnsToOneChunkAndTheFullReserve)
{
   for (Kind kind : {Kind::Fixed, Kind::Dynamic}) {
      SCOPED_TRACE(KindName(kind));
      Ref<CharBuffer> buffer = MakeBuffer(kind, 8, 3);
      WriteText(buffer.Get(), "abcde");
      PrependText(buffer.Get(), "xy");
      if (kind == Kind::Dynamic) {
         // This grows the buffer: 3 reserved, 5 written and 20 more make 28 bytes, or four chunks
         // of 8. Clear has to bring the capacity back to 8.
         WriteText(buffer.Get(), Pattern(20));
      }
      buffer->Flip();
      char byte;
      // Moves start away from both the reserve and the place the prepend left it, so Clear has
      // something to reset.
      buffer->Read(&byte, 1);
      buffer->Clear();
      // Clear leaves the buffer in write mode, and the next text overwrites what was there.
      ExpectOffsets({8, 3, 3, 8}, buffer.Get());
      WriteText(buffer.Get(), "new");
      buffer->Flip();
      EXPECT_EQ("new", ReadAll(buffer.Get()));
   }
}

// Bytes stream through many cycles of writes, partial reads and compactions,
// across chunk boundaries, and come out unchanged and in order.
TEST(CharBuffer, BytesSurviveRepeatedWriteReadCompactCycles)
{
   struct Case {
      Kind kind;
      uint64_t size;
      uint64_t reserve;
   };
   const Case cases[] = {
      {Kind::Fixed, 64, 8}, {Kind::Fixed, 13, 0}, {Kind::Dynamic, 7, 3}, {Kind::Dynamic, 5, 0}, {Kind::Dynamic, 16, 16},
   };
   const std::string input = Pattern(4000, 7);
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(KindName(c.kind)) + " " + std::to_string(c.size) + "/" + std::to_string(c.reserve));
      Ref<CharBuffer> buffer = MakeBuffer(c.kind, c.size, c.reserve);
      std::string output;
      size_t fed = 0;
      uint32_t state = 3;
      // A private generator with a fixed start value gives each row the same sequence of lengths,
      // so a failure can be repeated. Results lie from 0 to bound - 1.
      auto next = [&state](uint32_t bound) {
         state = state * 1103515245u + 12345u;
         return (state >> 16) % bound;
      };
      // The round limit ends the test when a faulty buffer stops delivering. The size comparison
      // below then reports the missing text.
      for (int round = 0; round < 20000 && output.size() < input.size(); ++round) {
         // Lengths run from 0 to 18, which includes empty writes. Once all input is fed the length
         // is 0, and the remaining rounds just drain the buffer.
         size_t length = std::min<size_t>(next(19), input.size() - fed);
         // Advances by the number of bytes taken, since the fixed buffers may take less than
         // offered. What was refused is offered again in the next round.
         fed += buffer->Write(input.data() + fed, length);
         buffer->Flip();
         // Reads ask for 1 to 23 bytes, on average more than a write brings, so the backlog stays
         // short and Compact meets both empty and partly read buffers.
         std::vector<char> part(next(23) + 1);
         uint64_t copied = buffer->Read(part.data(), part.size());
         output.append(part.data(), copied);
         buffer->Compact();
         // Without prepends the reserve stays free in front of the data.
         ASSERT_GE(buffer->GetStart(), c.reserve);
      }
      EXPECT_EQ(input, output);
      if (c.kind == Kind::Dynamic) {
         // Compaction dropped the consumed chunks instead of keeping them all.
         EXPECT_LT(buffer->GetCapacity(), 10 * c.size + 64);
      }
   }
}

// A synchronous writer that records each region.
struct RecordingWriter {
   std::vector<std::string> regions;
   // Counts from 0 and is compared with the number of regions recorded so far, so -1 matches no
   // call. The failing call throws before it records, which leaves the list with the delivered
   // regions.
   int failAtCall = -1;

   CharBuffer::SyncWriter Get()
   {
      // The function captures this object by address, so the object has to live until the
      // write-out is over.
      return [this](const char* data, int32_t length) {
         if (static_cast<int>(regions.size()) == failAtCall) {
            throw Lattix::IOException("writer failed");
         }
         regions.emplace_back(data, static_cast<size_t>(length));
      };
   }
};

TEST(CharBuffer, WriteOutHandsEachRegionToTheWriter)
{
   struct Case {
      const char* name;
      Kind kind;
      uint64_t size;
      uint64_t reserve;
      size_t body;
      std::string head;
      std::vector<size_t> regions;
   };
   // Regions follow chunk boundaries. With 8/2 and 20 bytes the data lies at 2 to 22, cut at 8 and
   // 16 into 6, 8 and 6. A two-byte head moves the beginning to 0 and makes the first region 8.
   // Data that ends at a chunk end yields no empty region after it. With nothing to send, the
   // fixed kind makes one call of length 0 and the dynamic kind makes none.
   const Case cases[] = {
      {"one call for all of a fixed buffer", Kind::Fixed, 64, 4, 40, "HEAD", {44}},
      {"an empty fixed buffer still calls once", Kind::Fixed, 64, 4, 0, "", {0}},
      {"a capacity of 0", Kind::Fixed, 0, 0, 3, "", {0}},
      {"one call per chunk region", Kind::Dynamic, 8, 2, 20, "", {6, 8, 6}},
      {"the head starts the first region", Kind::Dynamic, 8, 2, 20, "xy", {8, 8, 6}},
      {"data ending at a chunk end", Kind::Dynamic, 8, 0, 16, "", {8, 8}},
      {"an empty dynamic buffer never calls", Kind::Dynamic, 8, 2, 0, "", {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(KindName(c.kind)) + " " + c.name);
      Ref<CharBuffer> buffer = MakeBuffer(c.kind, c.size, c.reserve);
      std::string body = Pattern(c.body);
      uint64_t taken = WriteText(buffer.Get(), body);
      PrependText(buffer.Get(), c.head);
      buffer->Flip();
      RecordingWriter writer;
      buffer->WriteOut(writer.Get());
      std::vector<size_t> sizes;
      std::string joined;
      for (const std::string& region : writer.regions) {
         sizes.push_back(region.size());
         joined += region;
      }
      EXPECT_EQ(c.regions, sizes);
      EXPECT_EQ(c.head + body.substr(0, taken), joined);
      // A completed write-out consumes the data as reading does, taking both position and start to
      // the limit.
      EXPECT_EQ(buffer->GetLimit(), buffer->GetPosition());
      EXPECT_EQ(buffer->GetLimit(), buffer->GetStart());
   }
}

TEST(CharBuffer, AFailingWriterLeavesTheOffsetsWhereItFoundThem)
{
   struct Case {
      Kind kind;
      int failAtCall;
      uint64_t position;
   };
   // 20 bytes from offset 2 in chunks of 8: regions begin at 2, 8 and 16.
   const Case cases[] = {
      {Kind::Fixed, 0, 2},
      {Kind::Dynamic, 0, 2},
      {Kind::Dynamic, 1, 8},
      {Kind::Dynamic, 2, 16},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(KindName(c.kind)) + " failing at call " + std::to_string(c.failAtCall));
      // The fixed buffer must hold all 20 bytes behind its reserve of 2, while the dynamic one
      // uses chunks of 8 to get several regions.
      Ref<CharBuffer> buffer = MakeBuffer(c.kind, c.kind == Kind::Fixed ? 64 : 8, 2);
      WriteText(buffer.Get(), Pattern(20));
      buffer->Flip();
      RecordingWriter writer;
      writer.failAtCall = c.failAtCall;
      EXPECT_THROW(buffer->WriteOut(writer.Get()), Lattix::IOException);
      // Position ends at the beginning of the region whose call failed, so it counts the regions
      // already handed over. Start keeps its value of 2 until the whole write-out has succeeded.
      EXPECT_EQ(c.position, buffer->GetPosition());
      EXPECT_EQ(2u, buffer->GetStart());
      EXPECT_EQ(22u, buffer->GetLimit());
   }
}

// A listening server, a client connected to it and the accepted stream.
class LoopbackPair {
public:
   // The accept is under way before the client connects, and the constructor waits for both sides.
   // Checks here are EXPECT, since the ASSERT forms return from the function and do not compile in
   // a constructor. The tests create their pool before the pair, so the sockets are closed while
   // the pool still exists.
   LoopbackPair()
   {
      server_ = OvoTest::MakeServer();
      uint16_t port = OvoTest::ListenOnLoopback(server_.Get());
      Outcome<OvoTest::Accepted> accept;
      OvoTest::AcceptInto(server_.Get(), accept);
      client_ = OvoTest::MakeClient();
      SeenError connected = OvoTest::ConnectAsync(client_.Get(), "127.0.0.1", port);
      EXPECT_FALSE(connected.failed) << connected.message;
      OvoTest::Accepted seen;
      EXPECT_TRUE(accept.Wait(seen));
      EXPECT_FALSE(seen.error.failed) << seen.error.message;
      accepted_ = seen.stream;
      // A missing byte must fail the read, not stall the test.
      client_->SetReadTimeout(10000000, 4, "test client");
   }
   ~LoopbackPair()
   {
      // The stream can be missing when the accept failed, as the constructor goes on after a
      // failed check.
      if (accepted_) {
         accepted_->Close();
      }
      client_->Close();
      server_->Close();
   }
   LoopbackPair(const LoopbackPair&) = delete;
   LoopbackPair& operator=(const LoopbackPair&) = delete;

   // The writing end.
   Stream* Sender() const { return accepted_.Get(); }

   // Reads exactly length bytes at the client, or what came before the end.
   std::string Receive(size_t length)
   {
      std::string text;
      std::vector<char> part(65536);
      // TCP may deliver a write in pieces of any size, hence the loop. Each read asks for no more
      // than is still missing. A timeout or a closed connection ends the loop with a short text,
      // which the caller's comparison then reports. A length of 0 returns without touching the
      // socket.
      while (text.size() < length) {
         int32_t bytes;
         try {
            bytes = client_->Read(part.data(), static_cast<int32_t>(std::min(part.size(), length - text.size())));
         } catch (const Exception&) {
            break;
         }
         if (bytes <= 0) {
            break;
         }
         text.append(part.data(), static_cast<size_t>(bytes));
      }
      return text;
   }

private:
   Ref<Lattix::System::TCPServerSocket> server_;
   Ref<Lattix::System::TCPClientSocket> client_;
   Ref<Stream> accepted_;
};

TEST(CharBufferStream, SynchronousWriteOutDeliversEveryByteToAStream)
{
   OvoTest::EnlistedPool pool("CBS");
   struct Case {
      Kind kind;
      uint64_t size;
      size_t body;
   };
   // With the reserve of 2048, 14296 bytes fill a fixed buffer of 16344 to its last byte. The body
   // of 40000 spreads over several chunks in the dynamic rows.
   const Case cases[] = {
      {Kind::Fixed, 16344, 100},
      {Kind::Fixed, 16344, 14296},
      {Kind::Dynamic, 16344, 100},
      {Kind::Dynamic, 16344, 40000},
      {Kind::Dynamic, 3000, 40000},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(KindName(c.kind)) + " " + std::to_string(c.size) + " with " + std::to_string(c.body));
      LoopbackPair pair;
      Ref<CharBuffer> buffer = MakeBuffer(c.kind, c.size, 2048);
      std::string body = Pattern(c.body, 11);
      ASSERT_EQ(body.size(), WriteText(buffer.Get(), body));
      const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
      ASSERT_EQ(head.size(), PrependText(buffer.Get(), head));
      buffer->Flip();
      Stream* stream = pair.Sender();
      int calls = 0;
      buffer->WriteOut([stream, &calls](const char* data, int32_t length) {
         ++calls;
         stream->Write(data, length);
      });
      EXPECT_EQ(head + body, pair.Receive(head.size() + body.size()));
      uint64_t total = 2048 + body.size();
      // Rounds up to whole chunks, with the reserve counted in: 42048 / 16344 gives 3 regions and
      // 42048 / 3000 gives 15. The head does not change the number, because it goes into the
      // reserve in the first chunk.
      int regions = c.kind == Kind::Fixed ? 1 : static_cast<int>((total + c.size - 1) / c.size);
      EXPECT_EQ(regions, calls);
   }
}

// What an asynchronous write-out's completion saw.
struct Completed {
   SeenError error;
   std::thread::id thread;
   uint64_t position = 0;
   uint64_t start = 0;
   uint64_t limit = 0;
};

// Forwards each region to the stream's AsyncWrite; before the call of number
// closeBeforeCall it closes the stream, before that of number throwAtCall it throws.
struct StreamWriter {
   // Call numbers begin at 0, so -1 switches either failure off. The counter is atomic because
   // calls after the first may come from a pool thread. The lengths are read once the outcome has
   // arrived.
   Stream* stream = nullptr;
   int closeBeforeCall = -1;
   int throwAtCall = -1;
   std::atomic<int> calls{0};
   std::vector<int32_t> lengths;

   CharBuffer::AsyncWriter Get()
   {
      return [this](const char* data, int32_t length, const CharBuffer::Continuation& continuation) {
         int call = calls++;
         // Recorded before either failure, so the list includes the region that was refused.
         lengths.push_back(length);
         if (call == throwAtCall) {
            throw Lattix::TimeoutException("writer gave up");
         }
         if (call == closeBeforeCall) {
            // Closing first and still calling AsyncWrite makes the stream report the error through
            // the continuation, a different path from a writer that throws.
            stream->Close();
         }
         stream->AsyncWrite(data, length, continuation);
      };
   }
};

CharBuffer::Completion RecordInto(Outcome<Completed>& outcome, CharBuffer* buffer)
{
   // The outcome is captured by reference and the buffer as a plain pointer, so both have to exist
   // until the completion has run. Callers see to that by waiting on the outcome.
   return [&outcome, buffer](Stream* stream, Exception* exception) {
      Completed seen;
      seen.error = OvoTest::Describe(exception);
      // The completion is expected to get a null stream. Anything else is turned into a failure,
      // so the usual error check in the tests catches it too.
      if (stream != nullptr) {
         seen.error.failed = true;
         seen.error.message = "the completion got a stream";
      }
      seen.thread = std::this_thread::get_id();
      seen.position = buffer->GetPosition();
      seen.start = buffer->GetStart();
      seen.limit = buffer->GetLimit();
      outcome.Set(seen);
   };
}

TEST(CharBufferStream, AsynchronousWriteOutDeliversEveryByteAndCompletesOnAnotherThread)
{
   OvoTest::EnlistedPool pool("CBA");
   struct Case {
      const char* name;
      Kind kind;
      uint64_t size;
      size_t body;
      std::string head;
      std::vector<int32_t> lengths;
   };
   // In the three-chunk row the six-byte head begins at 2042, so the first region is 16344 - 2042
   // = 14302, then a full chunk, then the remaining 9360. With chunks of 3000 the reserve takes
   // 2048 of the first and leaves 952.
   const Case cases[] = {
      {"fixed with a head", Kind::Fixed, 16344, 100, "HEAD\r\n", {106}},
      {"fixed, empty: one write of 0", Kind::Fixed, 16344, 0, "", {0}},
      {"dynamic over three chunks", Kind::Dynamic, 16344, 40000, "37C8\r\n", {14302, 16344, 9360}},
      {"dynamic in small chunks", Kind::Dynamic, 3000, 9000, "", {952, 3000, 3000, 2048}},
      {"dynamic, empty: the writer is never called", Kind::Dynamic, 16344, 0, "", {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LoopbackPair pair;
      Ref<CharBuffer> buffer = MakeBuffer(c.kind, c.size, 2048);
      std::string body = Pattern(c.body, 5);
      WriteText(buffer.Get(), body);
      PrependText(buffer.Get(), c.head);
      buffer->Flip();
      uint64_t end = buffer->GetLimit();
      StreamWriter writer;
      writer.stream = pair.Sender();
      Outcome<Completed> outcome;
      buffer->AsyncWriteOut(writer.Get(), RecordInto(outcome, buffer.Get()));
      Completed seen;
      ASSERT_TRUE(outcome.Wait(seen));
      EXPECT_FALSE(seen.error.failed) << seen.error.message;
      // The completion must be posted to another thread, not run inside AsyncWriteOut. This also
      // holds for the empty dynamic buffer, where no writer call could have moved the work
      // elsewhere.
      EXPECT_NE(std::this_thread::get_id(), seen.thread);
      EXPECT_EQ(c.lengths, writer.lengths);
      EXPECT_EQ(end, seen.position);
      EXPECT_EQ(end, seen.start);
      EXPECT_EQ(end, seen.limit);
      EXPECT_EQ(c.head + body, pair.Receive(c.head.size() + body.size()));
   }
}

TEST(CharBufferStream, AsynchronousWriteOutReportsTheWritersFailure)
{
   OvoTest::EnlistedPool pool("CBF");
   struct Case {
      const char* name;
      Kind kind;
      int throwAtCall;
      int closeBeforeCall;
      // The completion carries a clone of the writer's own exception.
      bool timeoutException;
      uint64_t position;
      size_t received;
   };
   // 20000 bytes from offset 2048 in chunks of 8192: regions begin at 2048, 8192 and 16384.
   const Case cases[] = {
      {"fixed writer throws", Kind::Fixed, 0, -1, true, 2048, 0},
      {"dynamic writer throws at its first call", Kind::Dynamic, 0, -1, true, 2048, 0},
      {"dynamic writer throws at the second call", Kind::Dynamic, 1, -1, true, 8192, 6144},
      {"the stream fails the second chunk", Kind::Dynamic, -1, 1, false, 8192, 6144},
      {"the stream fails the third chunk", Kind::Dynamic, -1, 2, false, 16384, 14336},
      {"the stream fails a fixed buffer's write", Kind::Fixed, -1, 0, false, 2048, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LoopbackPair pair;
      Ref<CharBuffer> buffer = MakeBuffer(c.kind, c.kind == Kind::Fixed ? 32768 : 8192, 2048);
      std::string body = Pattern(20000, 9);
      WriteText(buffer.Get(), body);
      buffer->Flip();
      StreamWriter writer;
      writer.stream = pair.Sender();
      writer.throwAtCall = c.throwAtCall;
      writer.closeBeforeCall = c.closeBeforeCall;
      Outcome<Completed> outcome;
      buffer->AsyncWriteOut(writer.Get(), RecordInto(outcome, buffer.Get()));
      Completed seen;
      ASSERT_TRUE(outcome.Wait(seen));
      ASSERT_TRUE(seen.error.failed);
      // For a closed stream the kind of exception is left open, and the test just requires that
      // there is one.
      if (c.timeoutException) {
         EXPECT_TRUE(OvoTest::IsType<Lattix::TimeoutException>(seen.error)) << seen.error.type;
         EXPECT_EQ("writer gave up", seen.error.message);
      }
      EXPECT_NE(std::this_thread::get_id(), seen.thread);
      EXPECT_EQ(c.position, seen.position);
      // As in the synchronous case, position shows how far the write-out got, while start and
      // limit still span all the data, 2048 to 22048.
      EXPECT_EQ(2048u, seen.start);
      EXPECT_EQ(22048u, seen.limit);
      EXPECT_EQ(body.substr(0, c.received), pair.Receive(c.received));
      // A failed write-out does not block the next one.
      buffer->Clear();
      // Clear followed by Flip gives an empty buffer in read mode. The fixed kind then calls the
      // writer once with length 0, the dynamic kind goes straight to its completion.
      buffer->Flip();
      Outcome<Completed> next;
      buffer->AsyncWriteOut([](const char*, int32_t, const CharBuffer::Continuation& continuation) {
         // Replaces the stream, which some rows have closed. It also shows that a writer may call
         // its continuation before it returns.
         continuation(nullptr, nullptr);
      }, RecordInto(next, buffer.Get()));
      ASSERT_TRUE(next.Wait(seen));
      EXPECT_FALSE(seen.error.failed);
   }
}

TEST(CharBufferStream, ASecondWriteOutFromInsideTheCompletionIsAccepted)
{
   OvoTest::EnlistedPool pool("CBN");
   for (Kind kind : {Kind::Fixed, Kind::Dynamic}) {
      SCOPED_TRACE(KindName(kind));
      LoopbackPair pair;
      Ref<CharBuffer> buffer = MakeBuffer(kind, 4096, 64);
      // A fixed buffer of 4096 with a reserve of 64 has room for 4032 bytes, so it gets 4000. The
      // 5000 bytes for the dynamic kind need a second chunk.
      std::string first = Pattern(5000, 2).substr(0, kind == Kind::Fixed ? 4000 : 5000);
      std::string second = Pattern(300, 3);
      WriteText(buffer.Get(), first);
      buffer->Flip();
      StreamWriter writer;
      writer.stream = pair.Sender();
      Outcome<Completed> done;
      CharBuffer* raw = buffer.Get();
      // Nearly everything is captured by reference, and the wait on the outcome below keeps these
      // locals in place until the second write-out has finished.
      buffer->AsyncWriteOut(writer.Get(), [&, raw](Stream*, Exception* exception) {
         if (exception != nullptr) {
            // Without this the test would learn of a failed first write-out just by its wait
            // running out.
            done.Set(Completed{OvoTest::Describe(exception), std::this_thread::get_id()});
            return;
         }
         raw->Clear();
         WriteText(raw, second);
         raw->Flip();
         // The first write-out has to be marked as finished before its completion runs, otherwise
         // this call would count as overlapping and hit the assertion that the death test below
         // expects.
         raw->AsyncWriteOut(writer.Get(), RecordInto(done, raw));
      });
      Completed seen;
      ASSERT_TRUE(done.Wait(seen));
      EXPECT_FALSE(seen.error.failed) << seen.error.message;
      EXPECT_EQ(first + second, pair.Receive(first.size() + second.size()));
   }
}

TEST(CharBufferStream, AWriteOutKeepsItsBufferAliveAfterTheCreatorLetsGo)
{
   OvoTest::EnlistedPool pool("CBL");
   for (Kind kind : {Kind::Fixed, Kind::Dynamic}) {
      SCOPED_TRACE(KindName(kind));
      LoopbackPair pair;
      Ref<CharBuffer> buffer = MakeBuffer(kind, 16344, 2048);
      std::string body = Pattern(kind == Kind::Fixed ? 14000 : 50000, 4);
      WriteText(buffer.Get(), body);
      buffer->Flip();
      CharBuffer* raw = buffer.Get();
      StreamWriter writer;
      writer.stream = pair.Sender();
      Outcome<Completed> outcome;
      std::atomic<int32_t> countInCompletion{0};
      // The pointer carries no reference of its own. Using it here relies on the write-out holding
      // one until the completion has returned.
      raw->AsyncWriteOut(writer.Get(), [&, raw](Stream*, Exception* exception) {
         countInCompletion = raw->GetRefCount();
         outcome.Set(Completed{OvoTest::Describe(exception), std::this_thread::get_id(), raw->GetPosition()});
      });
      // Gives up the test's reference while the write-out may still be running. From here on the
      // buffer must not be touched outside the completion.
      buffer = nullptr;
      Completed seen;
      ASSERT_TRUE(outcome.Wait(seen));
      EXPECT_FALSE(seen.error.failed) << seen.error.message;
      EXPECT_EQ(2048 + body.size(), seen.position);
      // The exact number depends on the implementation, but at least one reference has to exist
      // while the completion uses the buffer.
      EXPECT_GE(countInCompletion.load(), 1);
      EXPECT_EQ(body, pair.Receive(body.size()));
   }
}

// Off a pool thread nothing can be posted: the caller gets the failure and the
// buffer still takes the next write-out.
TEST(CharBufferStream, AWriteOutThatCannotPostItsCompletionFailsWithoutWedgingTheBuffer)
{
   OvoTest::EnlistedPool pool("CBW");
   CharBuffer::AsyncWriter throwing = [](const char*, int32_t, const CharBuffer::Continuation&) {
      throw Lattix::IOException("refused");
   };
   CharBuffer::AsyncWriter unused = [](const char*, int32_t, const CharBuffer::Continuation&) {
      ADD_FAILURE() << "an empty dynamic buffer called its writer";
   };
   struct Case {
      Kind kind;
      const CharBuffer::AsyncWriter* writer;
   };
   // The rows cover two ways of finishing early: a writer that throws at its first call, and an
   // empty dynamic buffer that has nothing to hand to a writer. In both, the completion has to be
   // posted from the calling thread.
   const Case cases[] = {{Kind::Fixed, &throwing}, {Kind::Dynamic, &throwing}, {Kind::Dynamic, &unused}};
   for (const Case& c : cases) {
      SCOPED_TRACE(KindName(c.kind));
      Ref<CharBuffer> buffer = MakeBuffer(c.kind, 64, 8);
      if (c.writer == &throwing) {
         WriteText(buffer.Get(), "abc");
      }
      buffer->Flip();
      bool refused = false;
      // A plain thread does not belong to the pool. The exception is caught within it, because one
      // that left the thread function would terminate the process, and join makes the flag
      // readable afterwards.
      std::thread outsider([&]() {
         try {
            buffer->AsyncWriteOut(*c.writer, [](Stream*, Exception*) { ADD_FAILURE() << "completion ran"; });
         } catch (const Lattix::WrongThreadException&) {
            refused = true;
         }
      });
      outsider.join();
      EXPECT_TRUE(refused);
      Outcome<Completed> outcome;
      // The same call from the test's own thread, which is enlisted in the pool, must go through.
      // It would be taken for an overlapping one had the refused attempt left its in-progress mark
      // behind.
      buffer->AsyncWriteOut(*c.writer, RecordInto(outcome, buffer.Get()));
      Completed seen;
      ASSERT_TRUE(outcome.Wait(seen));
      // The throwing writer's error arrives through the completion, and the empty buffer completes
      // without one.
      EXPECT_EQ(c.writer == &throwing, seen.error.failed);
   }
}

TEST(CharBufferDeathTest, MisusedAsynchronousWriteOutIsFatal)
{
   Lattix::SetStaticInitCompleted();
   // A writer that keeps its continuation: the write-out stays in progress.
   static CharBuffer::Continuation kept;
   CharBuffer::AsyncWriter holding = [](const char*, int32_t, const CharBuffer::Continuation& continuation) {
      kept = continuation;
   };
   CharBuffer::Completion ignore = [](Stream*, Exception*) {};
   struct Case {
      Kind kind;
      bool overlapping;
      const char* expected;
   };
   // Each implementation does its own checking, so the expected text names the source file of the
   // kind under test.
   const Case cases[] = {
      {Kind::Fixed, false, "ASSERT lattix/http/FixedCharBuffer.cpp"},
      {Kind::Fixed, true, "ASSERT lattix/http/FixedCharBuffer.cpp"},
      {Kind::Dynamic, false, "ASSERT lattix/http/DynamicCharBuffer.cpp"},
      {Kind::Dynamic, true, "ASSERT lattix/http/DynamicCharBuffer.cpp"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(KindName(c.kind)) + (c.overlapping ? " overlapping" : " empty writer"));
      OVO_EXPECT_PANIC(
         {
            Ref<CharBuffer> buffer = MakeBuffer(c.kind, 64, 8);
            WriteText(buffer.Get(), "abc");
            buffer->Flip();
            if (c.overlapping) {
               buffer->AsyncWriteOut(holding, ignore);
               // The first continuation has been stored but not called, so the first write-out is
               // still open when this one begins.
               buffer->AsyncWriteOut(holding, ignore);
            } else {
               buffer->AsyncWriteOut(CharBuffer::AsyncWriter(), ignore);
            }
         },
         c.expected);
   }
}

} // namespace

/*
 * Checks the byte streams that work in memory: a ring buffer that keeps the newest bytes, a buffer
 * that is first written and then read, a writer that collects small pieces for another writer, and
 * a string writer and reader. Text goes in through WriteText and is compared after ToString, Read
 * or a recording target. Read returns the number of bytes it delivered, and -1 at the end.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/main/BufferedWriter.h"
#include "lattix/main/Exception.h"
#include "lattix/main/RingBufferWriter.h"
#include "lattix/main/StringReader.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/WriteReadBuffer.h"

namespace {

using namespace Lattix;

void WriteText(Writer& writer, const std::string& text)
{
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

// Records the size of every piece it is given.
class PieceRecorder : public Writer, public ObjectImpl {
public:
   void Write(const void* data, int32_t length) override
   {
      pieces.push_back(length);
      text.append(static_cast<const char*>(data), static_cast<size_t>(length));
   }
   void Close() override { closed = true; }
   void Flush() override { ++flushes; }

   std::vector<int32_t> pieces;
   std::string text;
   int flushes = 0;
   bool closed = false;
};

TEST(WritersTest, RingBufferKeepsNewestBytesInOrder)
{
   Ref<RingBufferWriter> ring;
   CreateRingStringWriter(32, ring);
   WriteText(*ring, "ABCDEFGHIJKLMNOPQRST");
   EXPECT_EQ("ABCDEFGHIJKLMNOPQRST", ring->ToString());
   WriteText(*ring, "abcdefghijklmnopqrst");
   // The second text starts at offset 20: 12 bytes fill the ring up to 32 and the other 8 wrap to
   // the front, so the write position is 8.
   EXPECT_EQ(8, ring->GetEnd() - ring->GetBuffer());
   EXPECT_EQ("bcdefghijklmnopqrst", ring->ToString());
   // Old bytes behind the write position are blanked: stars at offsets 8 to 17, zeros at 18 to 20.
   // The last zero falls on the 'a' of the second text, which is why the string above begins with
   // 'b'.
   EXPECT_EQ(0, std::memcmp(ring->GetEnd(), "**********\0\0\0", 13));
}

TEST(WritersTest, RingBufferRefusesOversizedPiece)
{
   Ref<RingBufferWriter> ring;
   CreateRingStringWriter(16, ring);
   WriteText(*ring, "keep");
   // 17 bytes do not fit into 16. The piece is refused as a whole and the earlier text stays.
   EXPECT_THROW(WriteText(*ring, std::string(17, 'x')), NotSupportedException);
   EXPECT_EQ("keep", ring->ToString());
}

TEST(WritersTest, WriteReadBufferAcrossBlocks)
{
   Ref<WriteReadBuffer> buffer;
   CreateWriteReadBuffer(buffer);
   std::string data;
   for (int i = 0; i < 1024; ++i) {
      data.push_back(static_cast<char>('a' + i % 26));
   }
   WriteText(*buffer, data);
   EXPECT_EQ(1024, buffer->GetSize());

   std::vector<char> target(2000);
   EXPECT_EQ(1024, buffer->Read(target.data(), 2000));
   EXPECT_EQ(data, std::string(target.data(), 1024));
   EXPECT_EQ(-1, buffer->Read(target.data(), 2000));
   // Once it has been read from, the buffer accepts no more writes.
   EXPECT_THROW(WriteText(*buffer, "x"), InvalidStateException);

   buffer->Rewind();
   EXPECT_EQ(1000, buffer->Read(target.data(), 1000));
   // 1000 of the 1024 bytes are gone, so a request for 1000 gets the remaining 24.
   EXPECT_EQ(24, buffer->Read(target.data(), 1000));
   EXPECT_EQ(data.substr(1000), std::string(target.data(), 24));

   Ref<WriteReadBuffer> fresh;
   CreateWriteReadBuffer(fresh);
   // A buffer that was never written cannot be rewound, and reading it gives the end at once.
   EXPECT_THROW(fresh->Rewind(), InvalidStateException);
   EXPECT_EQ(-1, fresh->Read(target.data(), 1));
}

TEST(WritersTest, BufferedWriterBatchesAndPassesLargePieces)
{
   Ref<PieceRecorder> target(new PieceRecorder());
   Ref<BufferedWriter> buffered;
   CreateBufferedWriter(8, Ref<Writer>(target.Get()), buffered);
   WriteText(*buffered, "abc");
   WriteText(*buffered, "def");
   EXPECT_TRUE(target->pieces.empty());
   // Six bytes wait in the buffer of 8. Three more would make 9, so the six go out first and "ghi"
   // waits.
   WriteText(*buffered, "ghi");
   EXPECT_EQ(std::vector<int32_t>{6}, target->pieces);
   // Larger than the buffer, so it is passed on in one piece, but only after the 3 waiting bytes,
   // to keep the order.
   WriteText(*buffered, std::string(20, 'z'));
   EXPECT_EQ((std::vector<int32_t>{6, 3, 20}), target->pieces);
   WriteText(*buffered, "tail");
   buffered->Flush();
   // Flushing the buffered writer does not flush its target; the single flush comes with Close.
   EXPECT_EQ(0, target->flushes);
   buffered->Close();
   EXPECT_EQ("abcdefghi" + std::string(20, 'z') + "tail", target->text);
   EXPECT_EQ(1, target->flushes);
   EXPECT_TRUE(target->closed);
}

TEST(WritersTest, StringWriterAndReader)
{
   Ref<StringWriter> writer = CreateStringWriter();
   // The explicit length keeps the zero byte inside the text; a plain literal would end at 'a'.
   WriteText(*writer, std::string("a\0b", 3));
   EXPECT_EQ(3u, writer->GetLength());
   EXPECT_EQ(std::string("a\0b", 3), writer->ToString());
   writer->Close();
   EXPECT_EQ("", writer->GetString());

   Ref<StringReader> reader;
   CreateStringReader("hello", reader);
   char buffer[4];
   EXPECT_EQ(4, reader->Read(buffer, 4));
   EXPECT_EQ(1, reader->Read(buffer, 4));
   EXPECT_EQ('o', buffer[0]);
   EXPECT_EQ(-1, reader->Read(buffer, 4));
   // A new string makes the reader usable again after it has reached the end.
   reader->SetString("xy");
   EXPECT_EQ(2, reader->Read(buffer, 4));
}

} // namespace

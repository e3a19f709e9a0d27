#include "lattix/system/RolloverLogWriterImpl.h"

#include <zlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "lattix/system/SystemFactory.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::Writer;
using Lattix::System::GetSystemFactory;
using OvoTest::TempDir;

void WriteMark(Writer* writer, const char* mark)
{
   writer->Write(mark, 1);
}

Ref<Writer> Create(const TempDir& dir, int64_t maxSize, int32_t maxFiles, bool compress = false)
{
   Ref<Writer> writer;
   GetSystemFactory()->CreateRolloverLogWriter(
      dir.Path(), "ovo", maxSize, maxFiles, [](Writer* w) { WriteMark(w, "<"); },
      [](Writer* w) { WriteMark(w, ">"); }, "", compress, 6, writer);
   return writer;
}

void WriteBytes(Writer* writer, char fill, int32_t count)
{
   std::string text(count, fill);
   writer->Write(text.data(), count);
}

std::string Gunzip(const std::string& path)
{
   gzFile file = gzopen(path.c_str(), "rb");
   std::string contents;
   char buffer[256];
   int count;
   while (file != nullptr && (count = gzread(file, buffer, sizeof buffer)) > 0) {
      contents.append(buffer, count);
   }
   if (file != nullptr) {
      gzclose(file);
   }
   return contents;
}

TEST(RolloverLogWriter, FilesHoldAtMostTheMaximumBetweenTheirHeaders)
{
   struct Case {
      std::vector<int32_t> writes;
      std::vector<std::string> files;
   };
   const Case cases[] = {
      {{60, 60}, {"<" + std::string(60, 'a') + ">", "<" + std::string(60, 'b')}},
      {{250},
       {"<>", "<" + std::string(100, 'a') + ">", "<" + std::string(100, 'a') + ">",
        "<" + std::string(50, 'a')}},
      {{100, 1}, {"<" + std::string(100, 'a') + ">", "<b"}},
   };
   for (const Case& c : cases) {
      TempDir dir;
      Ref<Writer> writer = Create(dir, 100, -1);
      char fill = 'a';
      for (int32_t length : c.writes) {
         WriteBytes(writer.Get(), fill++, length);
      }
      writer->Close();
      for (size_t i = 0; i < c.files.size(); i++) {
         EXPECT_EQ(TempDir::Read(dir.File("ovo-" + std::to_string(i + 1) + ".log")), c.files[i]);
      }
      EXPECT_FALSE(std::filesystem::exists(dir.File("ovo-" + std::to_string(c.files.size() + 1) +
                                                    ".log")));
   }
}

TEST(RolloverLogWriter, CompressedFileKeepsItsClosingHeader)
{
   TempDir dir;
   Ref<Writer> writer = Create(dir, 100, 3, true);
   WriteBytes(writer.Get(), 'a', 60);
   WriteBytes(writer.Get(), 'b', 60);
   writer->Close();
   EXPECT_EQ(Gunzip(dir.File("ovo-1.log.gz")), "<" + std::string(60, 'a') + ">");
   EXPECT_EQ(TempDir::Read(dir.File("ovo.log")), "<" + std::string(60, 'b'));
}

TEST(RolloverLogWriter, CreationValidatesSizeAndCount)
{
   struct Case {
      int64_t maxSize;
      int32_t maxFiles;
      std::string expected;
   };
   const Case cases[] = {
      {0, 3, "Log file size must be greater than 0"},
      {-5, 3, "Log file size must be greater than 0"},
      {100, 1, "At least two log files required. 1 specified"},
      {100, 0, "At least two log files required. 0 specified"},
      {100, -1, ""},
      {1, 2, ""},
   };
   for (const Case& c : cases) {
      TempDir dir;
      try {
         Create(dir, c.maxSize, c.maxFiles);
         EXPECT_EQ(c.expected, "");
         EXPECT_TRUE(std::filesystem::exists(dir.File("ovo-1.log")));
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_EQ(std::string(error.what()), c.expected);
         EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
      }
   }
}

TEST(RolloverLogWriter, FailedRollDiscardsUntilTheNextRollSucceeds)
{
   TempDir dir;
   // A directory where the next file should be makes its opening fail.
   std::filesystem::create_directory(dir.File("ovo-2.log"));
   Ref<Writer> writer = Create(dir, 10, -1);
   WriteBytes(writer.Get(), 'a', 10);
   EXPECT_THROW(WriteBytes(writer.Get(), 'b', 5), Lattix::Exception);
   std::string first = TempDir::Read(dir.File("ovo-1.log"));
   EXPECT_EQ(first.rfind("<aaaaaaaaaa>Failed to roll: ", 0), 0u) << first;
   WriteBytes(writer.Get(), 'c', 5);
   EXPECT_EQ(TempDir::Read(dir.File("ovo-1.log")), first);

   std::filesystem::remove(dir.File("ovo-2.log"));
   WriteBytes(writer.Get(), 'd', 6);
   writer->Close();
   EXPECT_EQ(TempDir::Read(dir.File("ovo-1.log")), first);
   EXPECT_EQ(TempDir::Read(dir.File("ovo-2.log")), "<dddddd");
}

} // namespace

/*
 * Compresses files in temporary directories and checks what is left on disk as well as the
 * returned report. CompressFile() writes to "<target>.part", renames it to the target and then
 * removes the source, so a failure at any tested step must leave the source intact and no partial
 * file behind. Gunzip() reads results back through zlib to compare contents.
 */
#include "lattix/system/FileCompression.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace {

using Lattix::System::CompressFile;
using Lattix::System::CompressFileToGzip;
using OvoTest::TempDir;

// The decompressed contents; "<invalid>" when the file is not a complete gzip stream.
std::string Gunzip(const std::string& path)
{
   gzFile file = gzopen(path.c_str(), "rb");
   if (file == nullptr) {
      return "<invalid>";
   }
   std::string contents;
   char buffer[4096];
   int count;
   while ((count = gzread(file, buffer, sizeof buffer)) > 0) {
      contents.append(buffer, count);
   }
   // A truncated stream may end without a negative count, so zlib's error state is checked too. It
   // must be read before gzclose(), which frees it.
   int error = Z_OK;
   gzerror(file, &error);
   gzclose(file);
   return count < 0 || error != Z_OK ? "<invalid>" : contents;
}

bool Exists(const std::string& path)
{
   return access(path.c_str(), F_OK) == 0;
}

std::string MakeContents(size_t size)
{
   std::string contents;
   for (size_t i = 0; i < size; i++) {
      // 7919 leaves 15 when divided by 26, so the letters run a, p, e and so on through the whole
      // alphabet before repeating. The contents are the same on each run.
      contents += static_cast<char>('a' + (i * 7919) % 26);
   }
   return contents;
}

TEST(FileCompression, SuccessLeavesOnlyTheDestination)
{
   struct Case {
      size_t size;
      int32_t level;
   };
   // Sizes around the 48 KiB copy buffer, and the library levels at both ends.
   const Case cases[] = {{0, -1}, {1, 0}, {49152, 9}, {49153, 6}, {300000, 1}};
   for (const Case& c : cases) {
      TempDir dir;
      std::string contents = MakeContents(c.size);
      std::string source = dir.Write("in.log", contents);
      std::string target = dir.File("in.log.gz");
      std::string report = CompressFile(source, target, c.level, false);
      SCOPED_TRACE(report);
      // rfind() with position 0 can match at the start alone, so this tests the prefix; the time
      // taken varies and isn't compared.
      EXPECT_EQ(report.rfind("compression of " + source + " to " + target + " took ", 0), 0u);
      EXPECT_EQ(report.back(), '\n');
      EXPECT_EQ(Gunzip(target), contents);
      EXPECT_FALSE(Exists(source));
      EXPECT_FALSE(Exists(target + ".part"));
   }
}

TEST(FileCompression, FailuresKeepTheSource)
{
   TempDir dir;
   std::string source = dir.Write("in.log", "data");
   struct Case {
      int32_t level;
      std::string target;
      std::string expected;
   };
   // Level -1 is valid, so -2 is the first one refused below the range. In the last case the
   // directory doesn't exist, so the partial file can't be opened. The cases share one source,
   // which each must leave readable for the next.
   const Case cases[] = {
      {10, dir.File("in.log.gz"), "Invalid compression level 10, must be between 0 and 9\n"},
      {-2, dir.File("in.log.gz"), "Invalid compression level -2, must be between 0 and 9\n"},
      {6, dir.File("missing/in.log.gz"),
       "Couldn't open destination file " + dir.File("missing/in.log.gz") +
          ".part for compression: 6, giving up compression.\n"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(CompressFile(source, c.target, c.level, false), c.expected);
      EXPECT_EQ(TempDir::Read(source), "data");
      EXPECT_FALSE(Exists(c.target + ".part"));
      EXPECT_FALSE(Exists(c.target));
   }
   EXPECT_EQ(CompressFile(dir.File("none"), dir.File("none.gz"), 6, false),
             "Couldn't open source file " + dir.File("none") +
                " for compression: 6, giving up compression.\n");
}

// A result that cannot be moved into place must not cost the original.
TEST(FileCompression, FailedMoveKeepsTheSource)
{
   TempDir dir;
   std::string source = dir.Write("in.log", "data");
   std::string target = dir.File("in.log.gz");
   // A file can't be renamed onto a directory, so the move fails after the compression has
   // succeeded. The file put inside also keeps the directory from being removed as an empty one.
   ASSERT_EQ(0, mkdir(target.c_str(), 0755));
   dir.Write("in.log.gz/occupant", "x");
   std::string report = CompressFile(source, target, 6, false);
   EXPECT_NE(std::string::npos, report.find("Failed to rename intermediary file")) << report;
   EXPECT_EQ(TempDir::Read(source), "data");
   EXPECT_FALSE(Exists(target + ".part"));
}

TEST(FileCompression, PermissionsCopiedOnlyOnRequest)
{
   struct Case {
      bool copy;
      mode_t expected;
   };
   for (const Case& c : {Case{true, 0640}, Case{false, 0600}}) {
      TempDir dir;
      std::string source = dir.Write("in.log", "abc");
      // Set explicitly, so that the umask doesn't decide the source's mode. Without the copy, the
      // target must be open to its owner alone, 0600.
      chmod(source.c_str(), 0640);
      std::string target = source + ".gz";
      CompressFileToGzip(source, target, -1, c.copy);
      struct stat info;
      ASSERT_EQ(stat(target.c_str(), &info), 0);
      // The mask drops the file type bits that st_mode also holds.
      EXPECT_EQ(info.st_mode & 0777, c.expected);
      EXPECT_EQ(Gunzip(target), "abc");
   }
}

} // namespace

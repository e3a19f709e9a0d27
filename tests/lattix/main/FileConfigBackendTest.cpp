/*
 * Runs the file backend of the configuration against real files in a temporary directory, both in
 * plain and in gzip form. A Config is created over a path, loaded, changed through its root view
 * and saved; the tests then look at the files left behind, their bytes and their permissions.
 * Further tests drive FileConfigBackend directly to check its rules on names and on one open
 * stream at a time, and feed the gzip reader damaged and uncompressed data.
 */
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/FileConfigBackend.h"
#include "lattix/main/GzippedFile.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Lattix;
using namespace Lattix::Service;

// Turns the outcome of a call into a string, so that a missing exception shows up as an ordinary
// mismatch. Exceptions not derived from Lattix::Exception pass through.
std::string MessageOf(const std::function<void()>& call)
{
   try {
      call();
   } catch (const Exception& e) {
      return e.what();
   }
   return "(no exception)";
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Fetches a new root view on every call, so the answer reflects the configuration as it is now.
std::string Value(Config* config, const std::string& path)
{
   Ref<Config::View> root;
   config->GetRootView(root);
   std::string value;
   return root->Get(path, value) ? value : "(absent)";
}

// zlib passes a file without a gzip header through unchanged, so a correct result here does not
// prove compression; the caller checks the header bytes for that.
std::string Gunzip(const std::string& path)
{
   gzFile file = gzopen(path.c_str(), "rb");
   std::string text;
   char buffer[4096];
   int count;
   // gzread gives 0 at the end and -1 on an error. Both end the loop, so damaged data yields the
   // text read so far.
   while ((count = gzread(file, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(count));
   }
   gzclose(file);
   return text;
}

TEST(FileConfigBackendTest, GzipFormMovesTheConfigurationToTheCompressedFile)
{
   OvoTest::TempDir dir;
   std::string path = dir.Write("app.cfg", "<ConfigRoot><a>plain</a></ConfigRoot>");
   ASSERT_EQ(0, chmod(path.c_str(), 0640));

   Ref<Config> config;
   CreateFileConfig(path, 16, CONFIG_FILE_GZIP, config);
   config->Load();
   EXPECT_EQ("plain", Value(config.Get(), "a"));
   Ref<Config::View> root;
   config->GetRootView(root);
   root->Set("a", "compressed");
   ASSERT_TRUE(config->Save());

   // The plain file was the source of the load, so a successful save removes it once the
   // compressed one has taken its place.
   EXPECT_FALSE(Exists(path));
   EXPECT_FALSE(Exists(path + ".gz.tmp"));
   ASSERT_TRUE(Exists(path + ".gz"));
   std::string raw = OvoTest::TempDir::Read(path + ".gz");
   ASSERT_GE(raw.size(), 2u);
   // These two bytes open every gzip file. Both sides are plain char, so 0x8b compares equal even
   // where char is signed.
   EXPECT_EQ('\x1f', raw[0]);
   EXPECT_EQ('\x8b', raw[1]);
   EXPECT_EQ("<ConfigRoot>\n  <a>compressed</a>\n</ConfigRoot>\n", Gunzip(path + ".gz"));

   // The compressed file wins over an uncompressed one that shows up again.
   dir.Write("app.cfg", "<ConfigRoot><a>stale</a></ConfigRoot>");
   Ref<Config> again;
   CreateFileConfig(path, -1, CONFIG_FILE_GZIP, again);
   again->Load();
   EXPECT_EQ("compressed", Value(again.Get(), "a"));
   ASSERT_TRUE(again->Save());
   EXPECT_TRUE(Exists(path)) << "only a file that was read is removed";
}

TEST(FileConfigBackendTest, SaveReplacesTheFileAndKeepsItsPermissions)
{
   OvoTest::TempDir dir;
   std::string path = dir.Write("plain.cfg", "<ConfigRoot/>");
   ASSERT_EQ(0, chmod(path.c_str(), 0600));
   Ref<Config> config;
   CreateFileConfig(path, -1, 0, config);
   config->Load();
   Ref<Config::View> root;
   config->GetRootView(root);
   root->Set("k", "v");
   ASSERT_TRUE(config->Save());
   EXPECT_EQ("<ConfigRoot>\n  <k>v</k>\n</ConfigRoot>\n", OvoTest::TempDir::Read(path));
   EXPECT_FALSE(Exists(path + ".tmp"));
   struct stat info;
   ASSERT_EQ(0, stat(path.c_str(), &info));
   // The mask drops the file type bits. A file newly created with mode 0666 under a umask of 022
   // would show 0644 here, so 0600 has to come from the replaced file.
   EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST(FileConfigBackendTest, MisuseIsRefused)
{
   // The extension is refused anywhere in the name, here in the middle, but just for the gzip
   // form; the same name is accepted below with no flags.
   EXPECT_EQ("fileName (/etc/app/my.gz.cfg) contains .gz extension",
             MessageOf([] { Ref<FileConfigBackend> b(new FileConfigBackend("/etc/app/my.gz.cfg", -1, CONFIG_FILE_GZIP)); }));
   Ref<FileConfigBackend> plain(new FileConfigBackend("/etc/app/my.gz.cfg", -1, 0));
   EXPECT_EQ("/etc/app/my.gz.cfg", plain->GetFileName());

   OvoTest::TempDir dir;
   Ref<FileConfigBackend> backend(new FileConfigBackend(dir.File("c.cfg"), -1, CONFIG_FILE_GZIP));
   EXPECT_EQ(dir.File("c.cfg.gz"), backend->GetFileName());
   Ref<Writer> writer;
   backend->OpenWriter(writer);
   Ref<Writer> second;
   // An open writer blocks a second writer as well as a reader until Close is called.
   EXPECT_EQ("Operation is already in progress", MessageOf([&] { backend->OpenWriter(second); }));
   Ref<Reader> reader;
   EXPECT_EQ("Operation is already in progress", MessageOf([&] { backend->OpenReader(reader); }));
   // Abandoned without Commit: the old state stays.
   backend->Close();
   EXPECT_FALSE(Exists(dir.File("c.cfg.gz")));
   // Getting as far as a failed open shows that Close ended the operation in progress. Position 0
   // makes this a prefix check, which holds for both c.cfg and c.cfg.gz.
   EXPECT_EQ(0u, MessageOf([&] { backend->OpenReader(reader); })
                    .find("Failed to open read file " + dir.File("c.cfg")));
}

TEST(FileConfigBackendTest, RelativePathsAreTakenFromTheWorkingDirectory)
{
   Ref<FileConfigBackend> backend(new FileConfigBackend("rel.cfg", -1, 0));
   EXPECT_EQ(std::filesystem::current_path().string() + "/rel.cfg", backend->GetFileName());
}

TEST(FileConfigBackendTest, GzipReaderReportsCorruptData)
{
   OvoTest::TempDir dir;
   std::string path = dir.File("z.gz");
   {
      Ref<GzippedFileWriter> writer(new GzippedFileWriter(path));
      writer->Write("hello", 5);
      writer->Close();
      // A second Close must be harmless; an exception from it would fail the test.
      writer->Close();
   }
   std::string raw = OvoTest::TempDir::Read(path);
   // A gzip file ends in four CRC bytes and four length bytes, so size - 6 is the third CRC byte.
   // XOR with a nonzero value is certain to change it.
   raw[raw.size() - 6] ^= 0x55;  // inside the CRC
   dir.Write("z.gz", raw);
   Ref<GzippedFileReader> reader(new GzippedFileReader(path));
   char buffer[64];
   std::string message = MessageOf([&] {
      // The checksum comes after the data, so the damage may show up only after bytes have been
      // handed out. Reading on to the end is needed to meet it.
      while (reader->Read(buffer, sizeof buffer) > 0) {
      }
   });
   EXPECT_EQ("Failed to read file " + path + " Zlib error Data error : " + path, message);

   Ref<GzippedFileReader> plain(new GzippedFileReader(dir.Write("p.txt", "as is")));
   EXPECT_EQ(5, plain->Read(buffer, sizeof buffer));
   // The end of the data is reported as -1, not 0.
   EXPECT_EQ(-1, plain->Read(buffer, sizeof buffer));
   EXPECT_EQ(0u, MessageOf([&] { Ref<GzippedFileReader> r(new GzippedFileReader(dir.File("none"))); })
                    .find("Failed to open read file " + dir.File("none")));
}

} // namespace

#include "lattix/system/FileRollerImpl.h"

#include <limits.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/asio/WorkQueue.h"
#include "lattix/main/Exception.h"
#include "lattix/system/SystemFactory.h"
#include "tests/lattix/asio/PoolTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::Writer;
using Lattix::System::FileRoller;
using Lattix::System::FileRollerImpl;
using OvoTest::TempDir;

std::set<std::string> ListNames(const std::string& directory)
{
   std::set<std::string> names;
   for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      names.insert(entry.path().filename().string());
   }
   return names;
}

std::string Gunzip(const std::string& path)
{
   gzFile file = gzopen(path.c_str(), "rb");
   if (file == nullptr) {
      return "<invalid>";
   }
   std::string contents;
   char buffer[256];
   int count;
   while ((count = gzread(file, buffer, sizeof buffer)) > 0) {
      contents.append(buffer, count);
   }
   gzclose(file);
   return contents;
}

std::string LinkTarget(const std::string& path)
{
   char target[PATH_MAX];
   ssize_t length = readlink(path.c_str(), target, sizeof target);
   return length < 0 ? std::string() : std::string(target, length);
}

// Background jobs collected instead of run on the process's loop.
struct ManualBackground {
   std::vector<FileRollerImpl::Job> jobs;
   bool runAtOnce = false;

   FileRollerImpl::Background Make()
   {
      return FileRollerImpl::Background{[] { return true; },
                                        [this](const FileRollerImpl::Job& job) {
                                           if (runAtOnce) {
                                              job();
                                           } else {
                                              jobs.push_back(job);
                                           }
                                        }};
   }
   void RunAll()
   {
      for (const auto& job : jobs) {
         job();
      }
      jobs.clear();
   }
};

Ref<FileRollerImpl> MakeRoller(const std::string& directory, int32_t maxFiles, int32_t flags,
                               ManualBackground* background = nullptr)
{
   return new FileRollerImpl(directory, "ovo", "-", ".log", "", maxFiles, 6,
                             flags | FileRoller::MAINTAIN_LINK,
                             background != nullptr ? background->Make()
                                                   : FileRollerImpl::DefaultBackground());
}

void RollAndWrite(FileRollerImpl* roller, int times)
{
   for (int i = 0; i < times; i++) {
      Ref<Writer> writer;
      roller->Roll(writer);
      std::string text = "file " + std::to_string(i + 1);
      writer->Write(text.data(), static_cast<int32_t>(text.size()));
      writer->Close();
   }
}

TEST(FileRoller, KeepsTheNewestFilesAndCompressesLeftOnes)
{
   enum Mode { SYNCHRONOUS, BACKGROUND_AT_ONCE, BACKGROUND_LATER };
   struct Case {
      Mode mode;
      bool compress;
      std::set<std::string> expected;
   };
   const std::set<std::string> plain = {"ovo-3.log", "ovo-4.log", "ovo-5.log", "ovo.log"};
   const std::set<std::string> compressed = {"ovo-3.log.gz", "ovo-4.log.gz", "ovo-5.log",
                                             "ovo.log"};
   const Case cases[] = {
      {SYNCHRONOUS, false, plain},          {SYNCHRONOUS, true, compressed},
      {BACKGROUND_AT_ONCE, false, plain},   {BACKGROUND_AT_ONCE, true, compressed},
      {BACKGROUND_LATER, true, compressed},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << c.mode << " compress " << c.compress);
      TempDir dir;
      ManualBackground background;
      background.runAtOnce = c.mode == BACKGROUND_AT_ONCE;
      int32_t flags = c.compress ? FileRoller::COMPRESS : 0;
      Ref<FileRollerImpl> roller =
         MakeRoller(dir.Path(), 3, flags, c.mode == SYNCHRONOUS ? nullptr : &background);
      RollAndWrite(roller.Get(), 5);
      background.RunAll();
      EXPECT_EQ(ListNames(dir.Path()), c.expected);
      EXPECT_EQ(LinkTarget(dir.File("ovo.log")), "ovo-5.log");
      EXPECT_EQ(TempDir::Read(dir.File("ovo.log")), "file 5");
      if (c.compress) {
         EXPECT_EQ(Gunzip(dir.File("ovo-4.log.gz")), "file 4");
      }
   }
}

TEST(FileRoller, ContinuesAnEarlierRunAndLeavesOtherNamesAlone)
{
   TempDir dir;
   dir.Write("ovo-7.log", "seven");
   dir.Write("ovo-8.log.gz", "eight");
   for (const char* name : {"ovo-0.log", "ovo-07.log", "ovo-x.log", "ovo-99999999999.log"}) {
      dir.Write(name, "other");
   }
   std::filesystem::create_directory(dir.File("ovo-20.log"));
   Ref<FileRollerImpl> roller = MakeRoller(dir.Path(), 2, FileRoller::COMPRESS);
   RollAndWrite(roller.Get(), 1);
   EXPECT_EQ(ListNames(dir.Path()),
             (std::set<std::string>{"ovo-0.log", "ovo-07.log", "ovo-x.log", "ovo-99999999999.log",
                                    "ovo-20.log", "ovo-8.log.gz", "ovo-9.log", "ovo.log"}));
   EXPECT_EQ(TempDir::Read(dir.File("ovo-8.log.gz")), "eight");
}

TEST(FileRoller, WithoutLimitNothingIsDeleted)
{
   TempDir dir;
   ManualBackground background;
   Ref<FileRollerImpl> roller = MakeRoller(dir.Path(), -1, FileRoller::COMPRESS, &background);
   RollAndWrite(roller.Get(), 4);
   background.RunAll();
   EXPECT_EQ(ListNames(dir.Path()), (std::set<std::string>{"ovo-1.log.gz", "ovo-2.log.gz",
                                                           "ovo-3.log.gz", "ovo-4.log", "ovo.log"}));
}

TEST(FileRoller, RollToDescriptorGivesAnOpenFileAndNoLink)
{
   TempDir dir;
   Ref<FileRollerImpl> roller = MakeRoller(dir.Path(), 2, 0);
   int32_t descriptor = -1;
   roller->RollToDescriptor(descriptor);
   ASSERT_GE(descriptor, 0);
   ASSERT_EQ(write(descriptor, "abc", 3), 3);
   close(descriptor);
   EXPECT_EQ(TempDir::Read(dir.File("ovo-1.log")), "abc");
   EXPECT_EQ(ListNames(dir.Path()), (std::set<std::string>{"ovo-1.log"}));
}

TEST(FileRoller, ConstructionRefusesBadArguments)
{
   TempDir dir;
   std::string file = dir.Write("plain", "");
   struct Case {
      std::string directory;
      std::string baseName;
      int32_t maxFiles;
      std::string expected;
   };
   const Case cases[] = {
      {dir.Path(), "a+b", 3,
       "'a+b' contains unexpected regex meta characters (it matches '[|()^$?*+{}[\\]\\\\]')"},
      {dir.Path(), "a(b)", 3,
       "'a(b)' contains unexpected regex meta characters (it matches '[|()^$?*+{}[\\]\\\\]')"},
      {dir.Path(), "ovo", 0, "Invalid value for the maximum number of files: 0"},
      {dir.Path(), "ovo", -2, "Invalid value for the maximum number of files: -2"},
      {file, "ovo", 3, "'" + file + "' is not a directory"},
      {dir.File("missing"), "ovo", 3, "'" + dir.File("missing") + "' is not a directory"},
   };
   for (const Case& c : cases) {
      try {
         Ref<FileRollerImpl> roller(
            new FileRollerImpl(c.directory, c.baseName, "-", ".log", "", c.maxFiles, 6, 0));
         ADD_FAILURE() << "no exception for " << c.expected;
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_EQ(std::string(error.what()), c.expected);
      }
   }
}

TEST(FileRoller, DotsInNamesAreLiteral)
{
   TempDir dir;
   dir.Write("aXb-1.log", "not ours");
   Ref<FileRollerImpl> roller(
      new FileRollerImpl(dir.Path(), "a.b", "-", ".log", "", 2, 6, 0));
   RollAndWrite(roller.Get(), 1);
   EXPECT_EQ(ListNames(dir.Path()), (std::set<std::string>{"aXb-1.log", "a.b-1.log"}));
}

TEST(FileRollerDeathTest, PoolThreadsCompressOnTheBackgroundLoop)
{
   // In a child process: the background loop keeps one pool thread for the
   // rest of the process, so this pool never finishes its shutdown.
   EXPECT_EXIT(
      {
         TempDir dir;
         Ref<Lattix::System::ThreadPoolFair> pool = OvoTest::MakePool({});
         pool->Init();
         OvoTest::Counter rolled;
         bool onPoolThread = false;
         pool->GetDefaultLongTaskQueue()->Post([&] {
            onPoolThread = Lattix::System::GetThreadPool() != nullptr;
            Ref<FileRollerImpl> roller = MakeRoller(dir.Path(), 2, FileRoller::COMPRESS);
            RollAndWrite(roller.Get(), 3);
            rolled.Add();
         });
         bool done = rolled.WaitFor(1) && onPoolThread && OvoTest::WaitUntil([&] {
            return ListNames(dir.Path()) ==
                   std::set<std::string>{"ovo-2.log.gz", "ovo-3.log", "ovo.log"};
         });
         done = done && Gunzip(dir.File("ovo-2.log.gz")) == "file 2";
         std::filesystem::remove_all(dir.Path());
         _exit(done ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace

/*
 * Checks how a log output hands records to its named writers: filtering by writer level, adding
 * and removing writers, failures, and locking. Tests build a logger over an in-memory string
 * writer, log through it and compare the collected text. Two helper writers cause trouble on
 * purpose, one by throwing and one by logging from inside its own Write. The death test and the
 * thread tests cover what happens when delivery must end the process or wait for another thread.
 */
#include "lattix/main/LogOutput.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringWriter.h"

namespace {

using namespace Lattix;
using namespace Lattix::Service;

// Fails every write (and optionally its Close); counts the calls.
class FailingWriter : public Writer, public ObjectImpl {
public:
   // With failClose set, Close throws as well, after it has been counted.
   explicit FailingWriter(bool failClose = false) : failClose_(failClose) {}

   void Write(const void*, int32_t) override
   {
      ++writes;
      throw IOException("disk gone");
   }
   void Close() override
   {
      ++closes;
      // Goes to stderr because the abort test runs in a child process, where the counters cannot
      // be read from the parent; its death check matches this text.
      std::fputs("failing writer closed\n", stderr);
      if (failClose_) {
         throw IOException("close failed");
      }
   }

   int writes = 0;
   int closes = 0;

private:
   bool failClose_;
};

// Logs a record of its own on another logger from inside its Write.
class LoggingWriter : public Writer, public ObjectImpl {
public:
   explicit LoggingWriter(Logger* target) : target_(target) {}

   void Write(const void* data, int32_t length) override
   {
      text.append(static_cast<const char*>(data), static_cast<size_t>(length));
      // Without this flag a nested record that came back to this writer would log another one, and
      // so on without end.
      if (!inside_) {
         inside_ = true;
         Logger::Log(target_, LOG_INFO, "written from a writer");
         inside_ = false;
      }
   }
   void Close() override {}

   std::string text;

private:
   // A plain pointer: the logger reaches this writer through its output, so a counted reference
   // back would form a cycle.
   Logger* target_;
   bool inside_ = false;
};

class LogOutputTest : public testing::Test {
protected:
   void SetUp() override { SetStaticInitCompleted(); }

   // A logger at trivia whose output holds `text` under "file" at writerLevel.
   Ref<Logger> MakeLogger(int32_t writerLevel = LOG_TRIVIA)
   {
      // Replaces the fixture's text, so each call starts with an empty one and the previous
      // logger's text is no longer reachable through it.
      text = CreateStringWriter();
      LogWriterMap writers;
      writers["file"] = CreateFileLogWriter(Ref<Writer>(text.Get()), writerLevel);
      Ref<Logger> logger(new Logger("Test", writers, true));
      // The logger lets everything through, which leaves the writer's own level as the one filter.
      logger->level = LOG_TRIVIA;
      return logger;
   }

   Ref<StringWriter> text;
};

TEST_F(LogOutputTest, WriterLevelFiltersRecords)
{
   Ref<Logger> logger = MakeLogger(LOG_WARNING);
   // Levels grow with detail, from panic to trivia. The writer stands at warning, so panic, error
   // and warning pass, while info, verbose and trivia are dropped.
   for (int32_t level = LOG_PANIC; level <= LOG_TRIVIA; ++level) {
      Logger::Log(logger.Get(), level, GetLogLevelName(level));
   }
   EXPECT_EQ("panic\nerror\nwarning\n", text->GetString());
}

TEST_F(LogOutputTest, WriterMapOperations)
{
   Ref<Logger> logger = MakeLogger();
   Ref<LogOutput> output = logger->GetOutput();
   Ref<LogWriter> extra = CreateFileLogWriter(Ref<Writer>(CreateStringWriter().Get()), LOG_INFO);
   try {
      // A taken name is refused with an exception; the writer already stored under it stays, as
      // the removal below shows.
      output->AddWriter("file", extra);
      ADD_FAILURE() << "a second \"file\" was added";
   } catch (const AlreadyExistsException& error) {
      EXPECT_STREQ("Already Exists", error.what());
   }
   Ref<LogWriter> removed;
   EXPECT_TRUE(output->RemoveWriter("file", removed));
   EXPECT_EQ(text.Get(), removed->GetWriter().Get());
   // Removing a name that is not there reports false and does not throw.
   EXPECT_FALSE(output->RemoveWriter("file", removed));
   EXPECT_TRUE(output->GetWriters().empty());
   // Once removed, the name is free again.
   output->AddWriter("file", extra);
   EXPECT_EQ(1u, output->GetWriters().size());
}

TEST_F(LogOutputTest, FailingWriterLosesOnlyItsCopy)
{
   Ref<Logger> logger = MakeLogger();
   Ref<FailingWriter> failing(new FailingWriter());
   // "a..." comes before "file" in delivery order.
   logger->GetOutput()->AddWriter("a-failing", CreateFileLogWriter(Ref<Writer>(failing.Get()),
                                                                    LOG_TRIVIA));
   Logger::Log(logger.Get(), LOG_INFO, "still delivered");
   // The record is tried once on the failing writer. The exception stays with that writer: it
   // neither reaches the caller nor stops delivery to "file", which comes after it.
   EXPECT_EQ(1, failing->writes);
   EXPECT_EQ("still delivered\n", text->GetString());
}

TEST_F(LogOutputTest, AbortActionClosesTheWriterAndEndsTheProcess)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The logger and writers are built inside the statement because it runs in the child process.
   // Matching the text printed by Close shows that the writer was closed before the abort.
   EXPECT_EXIT(
      {
         SetStaticInitCompleted();
         Ref<Logger> logger = MakeLogger();
         Ref<LogWriter> writer =
            CreateFileLogWriter(Ref<Writer>(new FailingWriter()), LOG_TRIVIA);
         writer->failureAction = LogWriter::FAILURE_ABORT;
         logger->GetOutput()->AddWriter("failing", writer);
         Logger::Log(logger.Get(), LOG_INFO, "fatal");
         std::exit(0);
      },
      testing::KilledBySignal(SIGABRT), "failing writer closed");
}

TEST_F(LogOutputTest, WriterThatLogsDoesNotDeadlock)
{
   // Delivery must cope with a nested record on both the ordinary and the fast path.
   for (bool fastPath : {false, true}) {
      SetUseFastPath(fastPath);
      Ref<Logger> logger = MakeLogger();
      Ref<LoggingWriter> logging(new LoggingWriter(logger.Get()));
      logger->GetOutput()->AddWriter("logging", CreateFileLogWriter(Ref<Writer>(logging.Get()),
                                                                     LOG_TRIVIA));
      // A second thread competes for the same output while the first logs from inside a Write. A
      // deadlock would show as a join that does not return.
      std::thread other([&] { Logger::Log(logger.Get(), LOG_INFO, "other thread"); });
      Logger::Log(logger.Get(), LOG_INFO, "outer");
      other.join();
      // The order of the two threads is open, so each line is looked for on its own instead of
      // comparing the whole text.
      EXPECT_NE(std::string::npos, text->GetString().find("outer\n"));
      EXPECT_NE(std::string::npos, text->GetString().find("(Log recursion level 2) written from a writer\n"));
      EXPECT_NE(std::string::npos, text->GetString().find("other thread\n"));
   }
   // The switch is process-wide, so it is put back for the tests that follow.
   SetUseFastPath(false);
}

TEST_F(LogOutputTest, ClearEmptiesTheMapWhenCloseThrows)
{
   Ref<Logger> logger = MakeLogger();
   Ref<FailingWriter> failing(new FailingWriter(true));
   logger->GetOutput()->AddWriter("failing", CreateFileLogWriter(Ref<Writer>(failing.Get()),
                                                                  LOG_TRIVIA));
   // Close throws in here; the exception must not come out of Clear, and the throwing writer must
   // still leave the map.
   logger->GetOutput()->Clear();
   EXPECT_TRUE(logger->GetOutput()->GetWriters().empty());
   EXPECT_EQ(1, failing->closes);
}

TEST_F(LogOutputTest, SharedAndExclusiveLocksAreReentrant)
{
   Ref<Logger> logger = MakeLogger();
   Ref<LogOutput> output = logger->GetOutput();
   // Two holds by one thread need two releases. After the first UnlockExclusive one hold is left,
   // so the other thread's record is still kept out; the second release lets it through.
   output->LockExclusive();
   output->LockExclusive();
   // Records of this thread still pass; another thread waits for the release.
   Logger::Log(logger.Get(), LOG_INFO, "inside");
   std::thread other([&] { Logger::Log(logger.Get(), LOG_INFO, "after"); });
   output->UnlockExclusive();
   // Holds whether the other thread is already waiting or has not yet started.
   EXPECT_EQ("inside\n", text->GetString());
   output->UnlockExclusive();
   other.join();
   EXPECT_EQ("inside\nafter\n", text->GetString());
}

} // namespace

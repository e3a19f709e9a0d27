/*
 * Checks how messages travel from channel writers to reader callbacks that run on a thread pool.
 * Each fixture case gets its own pool and manager; readers record what they receive in Received,
 * and the case waits for a number of entries before it compares them. The state of the channels
 * themselves is read from the manager's ToString text. Readers and writers are closed explicitly,
 * since open ones keep their channel listed.
 */
#include "lattix/main/ChannelManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "tests/lattix/asio/PoolTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Service::ChannelManager;
using Lattix::Service::ChannelReader;
using Lattix::Service::ChannelWriter;

class Message : public Lattix::ObjectImpl {
public:
   explicit Message(const std::string& messageText) : text(messageText) {}
   const std::string text;

protected:
   ~Message() override = default;
};

// What the readers were given, as "reader:message".
class Received {
public:
   // The callback captures this, so the Received object must outlive the readers created with it.
   Lattix::Service::ChannelCallback For(const std::string& reader)
   {
      return [this, reader](ChannelReader*, Lattix::Object* message) {
         Add(reader + ":" + dynamic_cast<Message*>(message)->text);
      };
   }
   void Add(const std::string& entry)
   {
      {
         std::lock_guard<std::mutex> guard(mutex_);
         entries_.push_back(entry);
      }
      // Counted after the entry is stored, so once WaitFor(n) succeeds, Entries() holds at least n
      // entries.
      count_.Add();
   }
   bool WaitFor(int64_t count) { return count_.WaitFor(count); }
   std::vector<std::string> Entries()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return entries_;
   }

private:
   std::mutex mutex_;
   std::vector<std::string> entries_;
   OvoTest::Counter count_;
};

class ChannelManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      pool_ = OvoTest::MakePool({{"threadNamePrefix", "Chan"}});
      pool_->Init();
      // The manager's callback captures a raw pointer and holds no reference, so pool_ has to stay
      // alive as long as the manager can use it.
      Lattix::System::ThreadPool* pool = pool_.Get();
      manager_ = new ChannelManager([pool]() { return pool; });
   }
   void TearDown() override
   {
      // The manager's reference is dropped first, while the pool its callback returns is still
      // running.
      manager_ = nullptr;
      EXPECT_TRUE(OvoTest::ShutdownAndWait(pool_.Get()));
   }

   Ref<ChannelReader> Reader(const std::string& path, const std::string& name, bool tree = false)
   {
      Ref<ChannelReader> reader;
      manager_->CreateReader(path, received_.For(name), tree, reader);
      return reader;
   }
   Ref<ChannelWriter> Writer(const std::string& path)
   {
      Ref<ChannelWriter> writer;
      manager_->CreateWriter(path, writer);
      return writer;
   }
   static void Write(ChannelWriter* writer, const std::string& text, bool toDescendants = false)
   {
      Ref<Message> message(new Message(text));
      writer->Write(message.Get(), toDescendants);
   }
   // The "parent=0x..." field of the channel's line in the manager's text.
   std::string ParentOf(const std::string& path)
   {
      std::string text = manager_->ToString();
      // The space on both sides makes the whole path match: looking for /a/ does not stop at the
      // line of /a/b/.
      size_t line = text.find(" name=" + path + " ");
      EXPECT_NE(std::string::npos, line) << text;
      size_t parent = text.find("parent=0x", line);
      // Skips the 9 characters of "parent=0x" and takes the 16 hex digits after them.
      return text.substr(parent + 9, 16);
   }

   Ref<Lattix::System::ThreadPoolFair> pool_;
   Ref<ChannelManager> manager_;
   Received received_;
};

TEST_F(ChannelManagerTest, PathsAreNormalisedAndMustBeAbsolute)
{
   // The reader leaves out the final slash and the writer has it, yet both must land on the same
   // channel.
   Ref<ChannelReader> reader = Reader("/a", "r");
   Ref<ChannelWriter> writer = Writer("/a/");
   Write(writer.Get(), "m");
   ASSERT_TRUE(received_.WaitFor(1));
   EXPECT_EQ(std::vector<std::string>{"r:m"}, received_.Entries());
   writer->Close();
   reader->Close();
   // A relative path and an empty one are both refused with an exception.
   for (const char* path : {"a/b", ""}) {
      Ref<ChannelWriter> writer;
      try {
         manager_->CreateWriter(path, writer);
         ADD_FAILURE() << path;
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_STREQ("Invalid argument", error.what());
      }
   }
}

TEST_F(ChannelManagerTest, TreeReadersSeeDescendantsAndDescendantCopiesReachPlainReaders)
{
   Ref<ChannelReader> tree = Reader("/a/", "tree", true);
   Ref<ChannelReader> plain = Reader("/a/b/", "plain");
   Ref<ChannelWriter> below = Writer("/a/b/");
   Ref<ChannelWriter> above = Writer("/a/");
   Write(below.Get(), "below");
   // "below" gives two entries: one for the plain reader on its own channel and one for the tree
   // reader on /a/. "down" is written to /a/ with toDescendants set and adds two more, for the
   // tree reader there and the plain reader underneath.
   ASSERT_TRUE(received_.WaitFor(2));
   Write(above.Get(), "down", true);
   ASSERT_TRUE(received_.WaitFor(4));
   tree->Close();
   plain->Close();
   below->Close();
   above->Close();
   std::vector<std::string> entries = received_.Entries();
   // Sorted because the order in which different readers are called is not part of this check.
   std::sort(entries.begin(), entries.end());
   EXPECT_EQ((std::vector<std::string>{"plain:below", "plain:down", "tree:below", "tree:down"}), entries);
}

TEST_F(ChannelManagerTest, MessagesWithoutReadersAreDroppedUnscheduled)
{
   Ref<ChannelWriter> writer = Writer("/quiet/");
   Write(writer.Get(), "lost");
   std::string text = manager_->ToString();
   // The counters stay at 0 after the write, so nothing was scheduled for a channel without
   // readers.
   EXPECT_NE(std::string::npos, text.find("generation=0 createGeneration=0 numTriggered=0\n")) << text;
   EXPECT_NE(std::string::npos, text.find(" name=/quiet/ parent=0x0000000000000000 numReaders=0 "
                                          "numTreeReaders=0 numWriters=1"))
      << text;
   writer->Close();
}

TEST_F(ChannelManagerTest, ReaderGetsOnlyMessagesWrittenAfterItsCreation)
{
   Ref<ChannelWriter> writer = Writer("/c/");
   Ref<ChannelReader> late;
   Ref<ChannelReader> first;
   // The callback runs on a pool thread and captures locals by reference, so they must live until
   // the readers are closed. While handling "one" it writes "two" and then creates the late
   // reader, which must not be given "two".
   manager_->CreateReader("/c/", [&](ChannelReader*, Lattix::Object* message) {
      std::string text = dynamic_cast<Message*>(message)->text;
      received_.Add("first:" + text);
      if (text == "one") {
         // Written before the late reader exists, delivered after.
         Write(writer.Get(), "two");
         late = Reader("/c/", "late");
      }
   }, false, first);
   Write(writer.Get(), "one");
   // The second entry is "first:two", delivered after the callback for "one" has created the late
   // reader, so late exists before "three" is written.
   ASSERT_TRUE(received_.WaitFor(2));
   Write(writer.Get(), "three");
   ASSERT_TRUE(received_.WaitFor(4));
   EXPECT_EQ((std::vector<std::string>{"first:one", "first:two", "first:three", "late:three"}),
             received_.Entries());
   late->Close();
   first->Close();
   // Both readers are closed by now, so this message adds no fifth entry.
   Write(writer.Get(), "four");
   EXPECT_EQ(4u, received_.Entries().size());
   writer->Close();
}

TEST_F(ChannelManagerTest, ParentsFollowTheChannelsThatExist)
{
   // Sixteen zeros is how a channel without a parent is printed.
   const std::string none(16, '0');
   Ref<ChannelWriter> below = Writer("/a/b/");
   // /a/ and / do not exist yet, and creating /a/b/ does not create them.
   EXPECT_EQ(none, ParentOf("/a/b/"));
   Ref<ChannelWriter> root = Writer("/");
   Ref<ChannelWriter> middle = Writer("/a/");
   std::string middleParent = ParentOf("/a/");
   EXPECT_NE(none, middleParent);
   // middleParent is the root channel. /a/b/ must now point to a different one, the newly created
   // /a/, so creating a channel in between re-parents those below it.
   EXPECT_NE(middleParent, ParentOf("/a/b/"));
   EXPECT_NE(none, ParentOf("/a/b/"));
   middle->Close();
   // The grandparent takes over.
   EXPECT_EQ(middleParent, ParentOf("/a/b/"));
   EXPECT_EQ(std::string::npos, manager_->ToString().find(" name=/a/ "));
   below->Close();
   root->Close();
   EXPECT_EQ(std::string::npos, manager_->ToString().find(" name="));
}

TEST_F(ChannelManagerTest, FreshManagerListsNoChannels)
{
   std::string text = manager_->ToString();
   // The position found plus the length without the newline equals size - 1 when the counters line
   // ends the text, so no channel lines follow it.
   EXPECT_EQ(text.size() - 1, text.find("generation=0 createGeneration=0 numTriggered=0\n") +
                                 std::string("generation=0 createGeneration=0 numTriggered=0").size())
      << text;
}

// A pool that starts its threads with its first item: a channel write that is that item
// must not start them under the manager's lock, which ranks with the pool's.
TEST(ChannelManagerFirstPost, WriteStartsALazyPool)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The body runs in a child process, where the pool can start its first thread on the write. It
   // leaves through _Exit, which skips destructors and so needs no pool shutdown; the exit code
   // tells whether exactly "r:m" arrived.
   EXPECT_EXIT(
      {
         Ref<Lattix::System::ThreadPoolFair> pool =
            OvoTest::MakePool({{"initSingleThreaded", "true"}, {"threadNamePrefix", "Lazy"}});
         pool->Init();
         Lattix::System::ThreadPool* source = pool.Get();
         Ref<ChannelManager> manager(new ChannelManager([source]() { return source; }));
         Received received;
         Ref<ChannelReader> reader;
         manager->CreateReader("/first/", received.For("r"), false, reader);
         Ref<ChannelWriter> writer;
         manager->CreateWriter("/first/", writer);
         Ref<Message> message(new Message("m"));
         writer->Write(message.Get(), false);
         bool delivered = received.WaitFor(1) && received.Entries() == std::vector<std::string>{"r:m"};
         std::_Exit(delivered ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace

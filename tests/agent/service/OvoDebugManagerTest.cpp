/*
 * Checks the store of debug tags and one effect it has, cluster file writes failing with a chosen
 * error. The tag tests work on a manager of their own and follow its state, the data attached to a
 * tag and that data's reference count. Enabling a tag with data takes a reference; replacing the
 * data, disabling the tag or resetting gives it up. The second fixture uses the global
 * initialisation instead, after which file writes consult the installed manager, and cleans up
 * after each test.
 */
#include "agent/service/OvoDebugManager.h"

#include <errno.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/cluster/datastore/ClusterFileIO.h"
#include "common/YoxPlexo.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"

namespace {

using Ivex::Cluster::ClusterFileIO;
using Lattix::Ref;

// The returned Ref is the only owner, so the reference counts checked in the tests start from 1.
Ref<Ivex::ClusterFileIODebugData> WriteFailure(const std::string& code)
{
   Ref<Ivex::ClusterFileIODebugData> data(Ivex::ClusterFileIODebugData::Create());
   data->SetWriteErrorCode(code);
   return data;
}

class OvoDebugManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      manager = new OvoDebugManager("debugManagerUnderTest");
   }

   Ref<OvoDebugManager> manager;
};

TEST_F(OvoDebugManagerTest, TagsAreStoredExactlyAsGiven)
{
   struct Case {
      std::vector<std::string> enabled;
      std::string asked;
      bool on;
   };
   // Two spellings that differ only in case are separate tags, and both can be on at once.
   const std::vector<Case> cases = {
      {{"ClusterFileIO_ReadsFail"}, "ClusterFileIO_ReadsFail", true},
      {{}, "ClusterFileIO_ReadsFail", false},
      // Case-sensitive, nothing trimmed.
      {{"ClusterFileIO_WritesFail"}, "clusterfileio_writesfail", false},
      {{"ClusterFileIO_WritesFail"}, " ClusterFileIO_WritesFail", false},
      {{"clusterfileio_writesfail"}, "ClusterFileIO_WritesFail", false},
      {{"ClusterFileIO_WritesFail", "clusterfileio_writesfail"}, "clusterfileio_writesfail", true},
      // Not a value of the enumeration: stored like any other.
      {{"SomeModule_Stalls"}, "SomeModule_Stalls", true},
      {{""}, "", true},
   };
   for (const Case& c : cases) {
      // A new manager for each case: the tag enabled by the first would otherwise still be on in
      // the second, which expects it off.
      Ref<OvoDebugManager> fresh(new OvoDebugManager("tagCase"));
      for (const std::string& tag : c.enabled) {
         fresh->EnableTag(tag, nullptr);
      }
      // GetTagData gives null both for a tag that is off and for one enabled without data, so only
      // IsTagEnabled can tell the two apart.
      EXPECT_EQ(c.on, fresh->IsTagEnabled(c.asked)) << "'" << c.asked << "'";
      // Enabled without data: on, but no data.
      EXPECT_TRUE(fresh->GetTagData(c.asked).IsNull()) << "'" << c.asked << "'";
   }
}

TEST_F(OvoDebugManagerTest, EnablingAgainReplacesTheDataAndReleasesTheEarlier)
{
   Ref<Ivex::ClusterFileIODebugData> first = WriteFailure("EIO");
   Ref<Ivex::ClusterFileIODebugData> second = WriteFailure("ENOSPC");
   manager->EnableTag("ClusterFileIO_WritesFail", first.Get());
   // One reference is the test's own, the other the manager's.
   EXPECT_EQ(2, first->GetRefCount());

   manager->EnableTag("ClusterFileIO_WritesFail", second.Get());
   EXPECT_EQ(1, first->GetRefCount());
   EXPECT_TRUE(manager->IsTagEnabled("ClusterFileIO_WritesFail"));
   // The stored object itself, not a copy.
   EXPECT_EQ(second.Get(), manager->GetTagData("ClusterFileIO_WritesFail").Get());

   // Enabled again without data: the data is gone, the tag stays on.
   manager->EnableTag("ClusterFileIO_WritesFail", nullptr);
   EXPECT_EQ(1, second->GetRefCount());
   EXPECT_TRUE(manager->IsTagEnabled("ClusterFileIO_WritesFail"));
   EXPECT_TRUE(manager->GetTagData("ClusterFileIO_WritesFail").IsNull());
}

TEST_F(OvoDebugManagerTest, DataHandedOutOutlivesTheTag)
{
   manager->EnableTag("ClusterFileIO_WritesFail", WriteFailure("EIO").Get());
   // The temporary Ref passed to EnableTag is gone by now, so the manager was the sole owner until
   // this call added a second reference. Disabling the tag drops the manager's, which leaves the
   // count of 1 checked below.
   Ref<Ivex::DebugData> held = manager->GetTagData("ClusterFileIO_WritesFail");
   manager->DisableTag("ClusterFileIO_WritesFail");

   EXPECT_FALSE(manager->IsTagEnabled("ClusterFileIO_WritesFail"));
   EXPECT_TRUE(manager->GetTagData("ClusterFileIO_WritesFail").IsNull());
   ASSERT_FALSE(held.IsNull());
   EXPECT_EQ(1, held->GetRefCount());
   // The manager hands data out as the base type, so the error code is reached through a cast.
   EXPECT_EQ("EIO", dynamic_cast<Ivex::ClusterFileIODebugData*>(held.Get())->GetWriteErrorCode());
}

TEST_F(OvoDebugManagerTest, UnknownTagsAreIgnoredAndResetTurnsEveryTagOff)
{
   // Disabling a tag that was never on does nothing and does not create it.
   manager->DisableTag("NeverEnabled");
   EXPECT_FALSE(manager->IsTagEnabled("NeverEnabled"));
   EXPECT_TRUE(manager->GetTagData("NeverEnabled").IsNull());

   Ref<Ivex::ClusterFileIODebugData> data = WriteFailure("EIO");
   const std::vector<std::string> tags = {"ClusterFileIO_ReadsFail", "ClusterFileIO_WritesFail", "Other"};
   for (const std::string& tag : tags) {
      manager->EnableTag(tag, data.Get());
   }
   // The test's own reference plus one for each of the three tags that share the object.
   EXPECT_EQ(4, data->GetRefCount());
   manager->Reset();
   for (const std::string& tag : tags) {
      EXPECT_FALSE(manager->IsTagEnabled(tag)) << tag;
   }
   EXPECT_EQ(1, data->GetRefCount());
   // Resetting a manager that holds no tags is allowed.
   manager->Reset();
}

TEST_F(OvoDebugManagerTest, GetInstanceBeforeInitialisationIsFatal)
{
   // Needs a process in which no manager has been installed yet. It therefore has to run before
   // the DebugManagerInitTest cases, whose clean-up resets the instance but leaves it installed.
   OVO_EXPECT_PANIC(OvoDebugManager::GetInstance(), "ASSERT ");
}

// Initialised as the agent does it: registered under its id, before any API
// server exists, and the source of the cluster file I/O's fault tags.
class DebugManagerInitTest : public OvoDebugManagerTest {
protected:
   // The installed manager and the tag source outlive the fixture, so a tag left on could fail
   // file writes in later tests. FindInstance returns null where GetInstance would panic, which
   // matters if a test stops before initialisation.
   void TearDown() override
   {
      Ref<OvoDebugManager> installed = OvoDebugManager::FindInstance();
      if (!installed.IsNull()) {
         installed->Reset();
      }
      ClusterFileIO::SetDebugTagSource(nullptr);
   }

   static Ref<Plexo::ManagedObject> Registered()
   {
      Ref<Plexo::ManagedObject> found;
      // The reference is fetched anew on each call, so after a second initialisation this looks up
      // the current instance. The outcome of the lookup is not checked here; callers compare the
      // pointer instead.
      YoxPlexo::ResolveMoRef(OvoGetDebugManagerRef().Get(), found);
      return found;
   }
};

TEST_F(DebugManagerInitTest, InitialisationRegistersTheInstanceAndReplacesAnEarlierOne)
{
   ASSERT_TRUE(InitDebugManager());
   Ref<OvoDebugManager> first = OvoDebugManager::GetInstance();
   // Unlike the log service, one call both installs and registers the manager.
   ASSERT_FALSE(OvoGetDebugManagerRef().IsNull());
   EXPECT_EQ("ovoDebugManager", OvoGetDebugManagerRef()->GetId());
   EXPECT_EQ(Ivex::DebugManager::GetStaticType(), OvoGetDebugManagerRef()->GetManagedType());
   EXPECT_EQ(static_cast<Plexo::ManagedObject*>(first.Get()), Registered().Get());

   ASSERT_TRUE(InitDebugManager());
   Ref<OvoDebugManager> second = OvoDebugManager::GetInstance();
   EXPECT_NE(first.Get(), second.Get());
   // The test still holds the first instance, so this state comes from its removal from the
   // registry and not from its destructor.
   EXPECT_EQ(YoxMoBase::DESTROYED, first->GetRegistrationState());
   EXPECT_EQ(static_cast<Plexo::ManagedObject*>(second.Get()), Registered().Get());
}

TEST_F(DebugManagerInitTest, WritesFailTagFailsClusterFileWritesUntilDisabled)
{
   struct Case {
      std::string code;
      int error;
   };
   // The tag data carries the error's name as text, and the write returns the matching errno
   // number: "ENOSPC" gives ENOSPC as a plain positive value.
   const std::vector<Case> cases = {{"ENOSPC", ENOSPC}, {"EIO", EIO}};
   ASSERT_TRUE(InitDebugManager());
   Ref<OvoDebugManager> debugManager = OvoDebugManager::GetInstance();
   Ref<ClusterFileIO> io(new ClusterFileIO);
   OvoTest::TempDir directory;
   for (const Case& c : cases) {
      const std::string path = directory.File("written-" + c.code);
      Ref<ClusterFileIO::File> file;
      // Opened before the tag is enabled and used until after it is disabled, which shows that the
      // tag is consulted at each write and not when the file is opened.
      ASSERT_EQ(0, io->OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, file));

      debugManager->EnableTag("ClusterFileIO_WritesFail", WriteFailure(c.code).Get());
      EXPECT_EQ(c.error, file->WriteAt(0, "lost", 4)) << c.code;
      // Has to be read before the next write: "kept" is as long as "lost" and goes to the same
      // offset, so it would hide bytes that had slipped through.
      EXPECT_EQ("", OvoTest::TempDir::Read(path)) << c.code;

      debugManager->DisableTag("ClusterFileIO_WritesFail");
      EXPECT_EQ(0, file->WriteAt(0, "kept", 4)) << c.code;
      EXPECT_EQ(0, file->Close());
      EXPECT_EQ("kept", OvoTest::TempDir::Read(path)) << c.code;
   }
}

} // namespace

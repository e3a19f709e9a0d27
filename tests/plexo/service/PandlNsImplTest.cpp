// The version namespace service: release, capability and common-version
// selection, called without a session through an adapter server as a SOAP
// activation would call them.
#include "plexo/service/PandlNsImpl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/TypeSystemLogger.h"
#include "plexo/typeSystem/versions/CompositeVersion.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/plexo/rpc/AdapterServerTestSupport.h"
#include "tests/plexo/service/NamespaceTestTypes.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Plexo::Infra::PandlNs;
using Plexo::Infra::PandlNs0;
using RpcServingTest::RecordingResponse;

// Joins the server with the object base so that the fixture can create one and hold it through a
// Ref.
class TestAdapterServer : public Plexo::AdapterServer, public Lattix::ObjectImpl {};

// The namespace types with filtering on, and the application.
bool EnsureNamespaceTypes()
{
   // The static runs the start-up once and keeps its outcome. If another suite had started the
   // type system first, each later test of this suite gets the same false and skips.
   static const bool started = [] {
      if (!NamespaceTest::StartFilteredNamespaceTypes()) {
         return false;
      }
      try {
         // An application may already exist in this process. That is just as good for these tests,
         // so the exception is swallowed.
         Lattix::Service::CreateApp();
      } catch (const Lattix::AlreadyInitializedException&) {
      }
      return true;
   }();
   return started;
}

Plexo::Version* FindVersion(const std::string& ns, const std::string& id)
{
   return Plexo::Version::FindByNamespaceAndId(ns, id);
}

Ref<Plexo::Array<std::string>> Texts(const std::vector<std::string>& texts)
{
   return Ref<Plexo::Array<std::string>>(Plexo::Array<std::string>::FromList(texts));
}

// A multi-line text as the log writes it: every further line behind "--> ".
std::string AsLogged(const std::string& text)
{
   // A line break at the very end gets the marker too: "a\nb" becomes "a\n--> b", and "a\n"
   // becomes "a\n--> ". Expected texts have to be passed through here whole, not line by line.
   std::string out;
   for (char c : text) {
      out += c;
      if (c == '\n') {
         out += "--> ";
      }
   }
   return out;
}

Ref<PandlNs0::VersionId> MakeVersionId(const std::string& ns, const std::string& id)
{
   Ref<PandlNs0::VersionId> versionId(PandlNs0::VersionId::Create());
   versionId->SetNs(ns);
   versionId->SetId(id);
   return versionId;
}

class PandlNsImplTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Skipping here leaves server null, and TearDown relies on that to tell that there is
      // nothing to undo.
      if (!EnsureNamespaceTypes()) {
         GTEST_SKIP() << "the type system of this process was started without the namespace packages";
      }
      logger = Plexo::GetTypeSystemLogger();
      savedLevel = logger->level;
      // The tests look for lines the service logs, so the type system's logger is opened up to
      // verbose. The logger is shared by the process, hence the saved level that TearDown puts
      // back.
      logger->level = Lattix::Service::LOG_VERBOSE;
      server = new TestAdapterServer;
      releaseSelector = new Plexo::Infra::PandlNsImpl;
      versionSelector = new Plexo::Infra::PandlNs0Impl;
      // The calls below name their target by type and identifier, so both objects must be
      // registered before an activation can reach them.
      server->RegisterObject(releaseSelector.Get());
      server->RegisterObject(versionSelector.Get());
   }

   void TearDown() override
   {
      // googletest runs TearDown after a skipped SetUp as well. At that point logger is still null
      // and must not be touched.
      if (server.IsNull()) {
         return;
      }
      server->UnregisterObject(releaseSelector.Get());
      server->UnregisterObject(versionSelector.Get());
      logger->level = savedLevel;
   }

   // Runs the method on the object named by type and id as an anonymous caller would.
   Ref<RecordingResponse> Call(Plexo::Type* type, const char* id, const std::string& method, Plexo::Any* argument)
   {
      // The method is looked up by its wire name on the managed type, the way a request would name
      // it, so a misspelt name in a test shows up here and not at compile time.
      Plexo::ManagedObjectType* managedType = RpcServingTest::ManagedType(type);
      Ref<RecordingResponse> response(new RecordingResponse);
      Ref<Plexo::Activation> activation(new Plexo::Activation(
         Plexo::MoRef::CreateForType(managedType, id).Get(), managedType->GetMethod(method),
         Plexo::MethodArguments{Ref<Plexo::Any>(argument)}, nullptr, nullptr, response.Get(),
         FindVersion("infra", "1.0")));
      server->RunActivationPlainResult(activation.Get());
      // An activation has to be answered exactly once, by a result or by a fault. The check sits
      // here so that each test gets it, and it also shows that the answer has arrived before the
      // method returns.
      EXPECT_EQ(1, response->results + response->faults);
      return response;
   }

   Ref<RecordingResponse> SelectRelease(const std::string& ns, const std::vector<std::string>& releaseIds)
   {
      Ref<PandlNs::ReleaseList> releaseList(PandlNs::ReleaseList::Create());
      releaseList->SetPandlNamespace(ns);
      // The order of the identifiers is kept, because it expresses what the client prefers.
      releaseList->SetReleaseIDs(Texts(releaseIds).Get());
      return Call(Plexo::Infra::GetPandlNsType(), Plexo::Infra::PANDL_NS_OBJECT_ID, "selectRelease",
                  releaseList.Get());
   }

   Ref<RecordingResponse> SelectCommonVersions(const std::vector<Ref<PandlNs0::VersionId>>& entries)
   {
      Ref<Plexo::DataArray<PandlNs0::VersionId>> list(Plexo::DataArray<PandlNs0::VersionId>::Create());
      for (const Ref<PandlNs0::VersionId>& entry : entries) {
         // A null entry is appended as it is. One test uses this to offer an absent version
         // identifier.
         list->Append(entry.Get());
      }
      return Call(Plexo::Infra::GetPandlNs0Type(), Plexo::Infra::PANDL_NS0_OBJECT_ID, "selectCommonVersions",
                  list.Get());
   }

   Lattix::Service::Logger* logger = nullptr;
   // Level of the shared logger before the test changed it, valid only when SetUp was not skipped.
   int32_t savedLevel = 0;
   Ref<TestAdapterServer> server;
   Ref<Plexo::Infra::PandlNsImpl> releaseSelector;
   Ref<Plexo::Infra::PandlNs0Impl> versionSelector;
};

TEST_F(PandlNsImplTest, ObjectsCarryTheirIdentifiers)
{
   // Clients address these objects by fixed identifiers, so the literals are spelled out here
   // instead of using the constants: a changed constant would otherwise go unnoticed.
   EXPECT_EQ("infra-pandl-ns", releaseSelector->GetMoRef()->GetId());
   EXPECT_EQ(Plexo::Infra::GetPandlNsType(), releaseSelector->GetMoRef()->GetManagedType());
   EXPECT_EQ("infra-pandl-ns0", versionSelector->GetMoRef()->GetId());
   EXPECT_EQ(Plexo::Infra::GetPandlNs0Type(), versionSelector->GetMoRef()->GetManagedType());
}

TEST_F(PandlNsImplTest, BothObjectsArePublishedManagedObjects)
{
   Plexo::ManagedObjectImpl* objects[] = {releaseSelector.Get(), versionSelector.Get()};
   for (Plexo::ManagedObjectImpl* object : objects) {
      Ref<Plexo::PropertyProvider> provider;
      server->ResolvePropertyProvider(object->GetMoRef().Get(), provider);
      // The cast converts to the provider base first, so both sides of the comparison are pointers
      // of the same type to the same subobject.
      EXPECT_EQ(static_cast<Plexo::PropertyProvider*>(object), provider.Get());
      EXPECT_EQ(object->GetMoRef()->ToString(), object->ToString());
      EXPECT_FALSE(object->IsCacheOnRead());
      // Their lock is the managed-object base's, which hands on what a write hold recorded.
      object->LockWrite();
      EXPECT_TRUE(object->IsWriteLocked());
      // Walks the lock through its states: write, then read by downgrading without letting go in
      // between, then free. The Unlock ends the read hold that the downgrade left.
      object->Downgrade();
      EXPECT_TRUE(object->IsReadLocked());
      object->Unlock();
      EXPECT_TRUE(object->IsNotLocked());
   }
}

// "nstest" serves 3.0 (current) to 1.0 and has the Dev version "p1"; in
// "nsdevtest" the one release 1.0 is both current and oldest.
TEST_F(PandlNsImplTest, SelectReleasePicksTheClientsFirstCommonRelease)
{
   struct Case {
      const char* ns;
      std::vector<std::string> releaseIds;
      const char* expected;  // null: absent
      const char* logged;
   };
   // The client's order decides, not the height of the release: offering 7.7, 2.0, 3.0 yields 2.0,
   // because 7.7 is unknown and 2.0 comes before 3.0. The same offer of p1 and 1.0 gives p1 in
   // "nstest" but 1.0 in "nsdevtest". A feature version such as fs1 does not count as a release.
   const Case cases[] = {
      {"nstest", {"7.7", "2.0", "3.0"}, "2.0", "Select release result: 2.0"},
      {"nstest", {"p1", "1.0"}, "p1", "Select release result: p1"},
      {"nsdevtest", {"p1", "1.0"}, "1.0", "Select release result: 1.0"},
      {"nsdevtest", {"p1"}, nullptr, "Select release: no common releases"},
      {"nstest", {"7.7", "fs1"}, nullptr, "Select release: no common releases"},
      {"nstest", {}, nullptr, "client supports: ['nstest': ()]"},
      {"nowhere", {"1.0"}, nullptr, "Select release: unknown namespace; nowhere"},
      // The namespace is named as on the wire, not by its package.
      {"zeb25", {"8.0.0.0"}, "8.0.0.0", "Select release result: 8.0.0.0"},
      {"typestest", {"8.0.0.0"}, nullptr, "Select release: unknown namespace; typestest"},
   };
   for (const Case& c : cases) {
      // A new capture for each case keeps a line logged by an earlier case from satisfying the
      // search of a later one.
      OvoTest::CapturedLog log;
      Ref<RecordingResponse> response = SelectRelease(c.ns, c.releaseIds);
      SCOPED_TRACE(std::string(c.ns) + " " + c.logged);
      // No common release is still an ordinary result with an absent value, not a fault, so this
      // holds for the null cases too.
      ASSERT_EQ(1, response->results);
      if (c.expected == nullptr) {
         EXPECT_TRUE(response->result.IsNull());
      } else {
         ASSERT_FALSE(response->result.IsNull());
         EXPECT_EQ(c.expected, RpcServingTest::ValueOf<std::string>(response->result.Get()));
      }
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
   }
   OvoTest::CapturedLog log;
   // Checks the line that logs the request, which is written with the identifiers in the order
   // offered.
   SelectRelease("nstest", {"7.7", "2.0"});
   EXPECT_NE(std::string::npos,
             log.Text().find("Incoming select release request, client supports: ['nstest': '7.7', '2.0']"))
      << log.Text();
}

TEST_F(PandlNsImplTest, SelectCapabilitiesAnswersOnlyTheRelease)
{
   Ref<PandlNs::ApiCapabilities> capabilities(PandlNs::ApiCapabilities::Create());
   capabilities->SetPandlNamespace("nstest");
   capabilities->SetReleaseIDs(Texts({"8.8", "3.0"}).Get());
   // Milestones and features are offered so that the test can show they are logged but left out of
   // the answer.
   capabilities->SetMilestoneIDs(Texts({"m1"}).Get());
   capabilities->SetFeatureIDs(Texts({"fs1", "f2"}).Get());
   capabilities->SetInternal(true);
   std::string text;
   Ref<RecordingResponse> response;
   {
      // The block ends this capture before the second request starts its own. The text is copied
      // out because it is needed after the block.
      OvoTest::CapturedLog log;
      response = Call(Plexo::Infra::GetPandlNsType(), Plexo::Infra::PANDL_NS_OBJECT_ID, "selectCapabilities",
                      capabilities.Get());
      text = log.Text();
   }
   ASSERT_EQ(1, response->results);
   auto* result = dynamic_cast<PandlNs::CommonCapabilities*>(response->result.Get());
   ASSERT_NE(nullptr, result);
   EXPECT_TRUE(result->IsSetReleaseId());
   EXPECT_EQ("3.0", result->GetReleaseId());
   // Checks the set flags rather than the values, since an unset field has to stay off the wire
   // and not merely be empty.
   EXPECT_FALSE(result->IsSetMilestoneId());
   EXPECT_FALSE(result->IsSetCompositeId());
   EXPECT_FALSE(result->IsSetFeatureIDs());
   EXPECT_NE(std::string::npos, text.find(AsLogged("Incoming select capabilities request, client supports: ['nstest': "
                                                   "'8.8', '3.0']\n[Milestones: 'm1']\n[Features: 'fs1', 'f2']\n"
                                                   "(internal)")))
      << text;
   EXPECT_NE(std::string::npos, text.find("Select capabilities result: [Release: '3.0']")) << text;

   // The same object is sent again with only the namespace and the internal mark changed. The
   // offered releases are as before, so the absent result comes from the unknown namespace.
   capabilities->SetPandlNamespace("elsewhere");
   capabilities->SetInternal(false);
   OvoTest::CapturedLog unknownLog;
   response = Call(Plexo::Infra::GetPandlNsType(), Plexo::Infra::PANDL_NS_OBJECT_ID, "selectCapabilities",
                   capabilities.Get());
   ASSERT_EQ(1, response->results);
   EXPECT_TRUE(response->result.IsNull());
   EXPECT_NE(std::string::npos, unknownLog.Text().find("Select capabilities: unknown namespace; elsewhere"));
   EXPECT_NE(std::string::npos, unknownLog.Text().find("(official)"));
}

TEST_F(PandlNsImplTest, SelectCommonVersionsPicksOtherKindsAndTheHighestRelease)
{
   struct Case {
      const char* name;
      std::vector<std::pair<std::string, std::string>> offered;
      // Positions in the offer, in the order selected.
      std::vector<size_t> selected;
   };
   // Among releases only the highest is kept, while versions of other kinds all stay. Offering
   // 1.0, p1, 3.0 selects positions 1 and 2, so 1.0 is dropped. An official version and its twin
   // rank equal, and then the one offered first wins, as in the case with position 0. Release 9.0
   // ranks below 1.0 although its number is higher.
   const Case cases[] = {
      {"two releases and a Dev version", {{"nstest", "1.0"}, {"nstest", "p1"}, {"nstest", "3.0"}}, {1, 2}},
      {"releases only", {{"nstest", "1.0"}, {"nstest", "3.0"}, {"nstest", "2.0"}}, {1}},
      {"only other kinds", {{"nstest", "p1"}, {"internalnstest", "p1"}}, {0, 1}},
      {"unknown entries skipped", {{"nstest", "4.4"}, {"other", "1.0"}, {"nstest", "2.0"}}, {2}},
      {"a twin ranks as its official", {{"internalnstest", "3.0"}, {"nstest", "3.0"}, {"nstest", "1.0"}}, {0}},
      {"the further release ranks lowest", {{"nstest", "9.0"}, {"nstest", "1.0"}}, {1}},
      // The codec names releases and their twins only.
      {"a feature version cannot be named", {{"nstest", "fs1"}, {"nstest", "1.0"}, {"nstest", "2.0"}}, {2}},
   };
   Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->FindByWireNamespace("nstest");
   ASSERT_NE(nullptr, entry);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<Ref<PandlNs0::VersionId>> offer;
      for (const auto& item : c.offered) {
         // The offered objects are kept in a vector because the checks below compare identity, and
         // positions in it match the positions in the case table.
         offer.push_back(MakeVersionId(item.first, item.second));
      }
      Ref<RecordingResponse> response = SelectCommonVersions(offer);
      ASSERT_EQ(1, response->results);
      auto* result = dynamic_cast<PandlNs0::SelectedVersions*>(response->result.Get());
      ASSERT_NE(nullptr, result);
      std::vector<Plexo::Version*> versions;
      // Has to stop the test on a mismatch, since the loop reads the list by the expected count.
      ASSERT_EQ(static_cast<int32_t>(c.selected.size()), result->GetVersionList()->GetLength());
      for (size_t i = 0; i < c.selected.size(); ++i) {
         // The client's own entries come back.
         EXPECT_EQ(offer[c.selected[i]].Get(), result->GetVersionList()->GetAt(static_cast<int32_t>(i)));
         versions.push_back(FindVersion(offer[c.selected[i]]->GetNs(), offer[c.selected[i]]->GetId()));
      }
      PandlNs0::VersionId* composite = result->GetCompositeVersionId();
      ASSERT_NE(nullptr, composite);
      // The composite is named in the namespace of the first version selected. With the twin case
      // this is "internalnstest", not "nstest".
      EXPECT_EQ(offer[c.selected[0]]->GetNs(), composite->GetNs());
      // The identifier is compared with what the namespace's own codec makes of the same versions,
      // so the test does not depend on the encoding format.
      EXPECT_EQ(entry->codec->Encode(versions), composite->GetId());
      // Searching backwards from position 0 can match only at the start, so this asks whether the
      // identifier begins with the codec's prefix.
      EXPECT_EQ(0u, composite->GetId().rfind(entry->codec->GetPrefix(), 0));
   }
}

// The namespace's codec names its releases and their twins only, so a known
// feature version is skipped; once the codec holds the feature versions too,
// the feature is selected with the highest release and the composite resolves.
TEST_F(PandlNsImplTest, SelectCommonVersionsNamesFeaturesTheCodecHolds)
{
   Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->FindByWireNamespace("nstest");
   ASSERT_NE(nullptr, entry);
   Plexo::Version* feature = FindVersion("nstest", "fs1");
   ASSERT_NE(nullptr, feature);
   ASSERT_EQ(Plexo::VERSION_FEATURE, feature->GetKind());
   const std::vector<Ref<PandlNs0::VersionId>> offer = {MakeVersionId("nstest", "fs1"), MakeVersionId("nstest", "1.0"),
                                                        MakeVersionId("nstest", "2.0")};
   {
      // First round, with the codec as the type system built it: of fs1, 1.0 and 2.0 only position
      // 2 is selected, and the log names the skipped feature.
      OvoTest::CapturedLog log;
      Ref<RecordingResponse> response = SelectCommonVersions(offer);
      ASSERT_EQ(1, response->results);
      auto* result = dynamic_cast<PandlNs0::SelectedVersions*>(response->result.Get());
      ASSERT_NE(nullptr, result);
      ASSERT_EQ(1, result->GetVersionList()->GetLength());
      EXPECT_EQ(offer[2].Get(), result->GetVersionList()->GetAt(0));
      EXPECT_NE(std::string::npos, log.Text().find("no version set can name nstest/fs1, skipped")) << log.Text();
   }

   std::vector<Plexo::Version*> list;
   // Collects each release and each feature version together with its internal twin. The twins are
   // needed because the last part of the test selects the twin of the feature.
   for (const Plexo::VersionList* versions : {&entry->releaseVersions, &entry->featureVersions}) {
      for (Plexo::Version* version : versions->GetVersions()) {
         list.push_back(version);
         list.push_back(version->GetInternalVersion());
      }
   }
   // Puts the codec back when the test leaves by any route, including the early return of a failed
   // ASSERT. The entry belongs to the process-wide namespace map, so a codec left behind would
   // change the results of later tests. The saved Ref keeps the former codec alive meanwhile.
   struct RestoreCodec {
      Plexo::NamespaceEntry* entry;
      Ref<Plexo::VersionSetCodec> saved;
      ~RestoreCodec() { entry->codec = saved; }
   } restore{entry, entry->codec};
   entry->codec = new Plexo::VersionSetCodec(list);

   // The identical offer now selects positions 0 and 2, which shows that the codec alone decided
   // whether the feature could be named.
   Ref<RecordingResponse> response = SelectCommonVersions(offer);
   ASSERT_EQ(1, response->results);
   auto* result = dynamic_cast<PandlNs0::SelectedVersions*>(response->result.Get());
   ASSERT_NE(nullptr, result);
   ASSERT_EQ(2, result->GetVersionList()->GetLength());
   EXPECT_EQ(offer[0].Get(), result->GetVersionList()->GetAt(0));
   EXPECT_EQ(offer[2].Get(), result->GetVersionList()->GetAt(1));
   PandlNs0::VersionId* composite = result->GetCompositeVersionId();
   ASSERT_NE(nullptr, composite);
   EXPECT_EQ("nstest", composite->GetNs());
   EXPECT_EQ(entry->codec->Encode({feature, FindVersion("nstest", "2.0")}), composite->GetId());
   // A request naming the composite sees the feature and the release, not the newer release.
   Ref<Plexo::CompositeVersion> resolved =
      Plexo::CompositeVersion::Resolver::GetInstance()->ResolveUri("urn:nstest/" + composite->GetId());
   ASSERT_FALSE(resolved.IsNull());
   EXPECT_TRUE(resolved->IsCompatible(feature));
   EXPECT_TRUE(resolved->IsCompatible(FindVersion("nstest", "2.0")));
   EXPECT_FALSE(resolved->IsCompatible(FindVersion("nstest", "3.0")));

   // Only non-"Lts" versions: all of them, the twin of the feature included.
   Ref<RecordingResponse> others =
      SelectCommonVersions({MakeVersionId("internalnstest", "fs1"), MakeVersionId("nstest", "p1")});
   ASSERT_EQ(1, others->results);
   auto* all = dynamic_cast<PandlNs0::SelectedVersions*>(others->result.Get());
   ASSERT_NE(nullptr, all);
   EXPECT_EQ(2, all->GetVersionList()->GetLength());
   EXPECT_EQ(entry->codec->Encode({feature->GetInternalVersion(), FindVersion("nstest", "p1")}),
             all->GetCompositeVersionId()->GetId());
}

TEST_F(PandlNsImplTest, SelectCommonVersionsLogsTheOfferAndTheResult)
{
   OvoTest::CapturedLog log;
   // The null entry appears in the log as "nullVersionId" and is passed over in the selection,
   // leaving 2.0 as the sole result.
   Ref<RecordingResponse> response = SelectCommonVersions({MakeVersionId("nstest", "2.0"), nullptr});
   ASSERT_EQ(1, response->results);
   // The composite identifier is computed instead of written out, so the expected log line follows
   // the codec.
   std::string codecText = Plexo::NamespaceMap::GetInstance()->FindByWireNamespace("nstest")->codec->Encode(
      {FindVersion("nstest", "2.0")});
   std::string text = log.Text();
   EXPECT_NE(std::string::npos,
             text.find(AsLogged("Incoming version negotiation, client supports: [nstest/2.0,\nnullVersionId,\n]")))
      << text;
   // Even a single selected version gets a composite identifier, which the log puts in front of
   // the list.
   EXPECT_NE(std::string::npos,
             text.find(AsLogged("Version negotiation result: nstest/" + codecText + "\n[nstest/2.0,\n]")))
      << text;
}

TEST_F(PandlNsImplTest, SelectCommonVersionsWithoutCommonVersionsOrAcrossNamespaces)
{
   {
      OvoTest::CapturedLog log;
      Ref<RecordingResponse> response =
         SelectCommonVersions({MakeVersionId("nstest", "0.1"), MakeVersionId("nowhere", "1.0")});
      ASSERT_EQ(1, response->results);
      EXPECT_TRUE(response->result.IsNull());
      EXPECT_NE(std::string::npos, log.Text().find("Version negotiation result: nullSelectedVersions"));
   }
   Ref<RecordingResponse> empty = SelectCommonVersions({});
   ASSERT_EQ(1, empty->results);
   EXPECT_TRUE(empty->result.IsNull());
   // Absent arguments (a nil parameter) answer absent too.
   Ref<RecordingResponse> noList =
      Call(Plexo::Infra::GetPandlNs0Type(), Plexo::Infra::PANDL_NS0_OBJECT_ID, "selectCommonVersions", nullptr);
   ASSERT_EQ(1, noList->results);
   EXPECT_TRUE(noList->result.IsNull());
   Ref<RecordingResponse> noReleases =
      Call(Plexo::Infra::GetPandlNsType(), Plexo::Infra::PANDL_NS_OBJECT_ID, "selectRelease", nullptr);
   ASSERT_EQ(1, noReleases->results);
   EXPECT_TRUE(noReleases->result.IsNull());

   // The unknown "nowhere" entry was shown above to be skipped, so the fault comes from "nstest"
   // and "nsdevtest" both having a known 1.0. One composite can belong to only one namespace.
   Ref<RecordingResponse> mixed = SelectCommonVersions(
      {MakeVersionId("nstest", "1.0"), MakeVersionId("nowhere", "1.0"), MakeVersionId("nsdevtest", "1.0")});
   ASSERT_EQ(1, mixed->faults);
   auto* fault = dynamic_cast<Plexo::Fault::InvalidArgument*>(mixed->fault.Get());
   ASSERT_NE(nullptr, fault);
   EXPECT_EQ("Versions from different namespaces", fault->GetMessage());
}

// Without feature-state filtering the version selector must not exist.
TEST(PandlNs0ImplDeathTest, NeedsFeatureStateFiltering)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The assertion ends the process, so it runs in a child. The threadsafe style runs the test
   // program anew for it, which lets the child start the type system itself, this time without
   // filtering. The log is sent to stderr because that is where EXPECT_DEATH looks for the
   // expected text.
   EXPECT_DEATH(
      {
         OvoTest::CapturedLog::SendToStderr();
         Plexo::Schema::RegisterPandlInfraPackage();
         TypeOpsTest::EnsureTypeSystem();
         Ref<Plexo::Infra::PandlNs0Impl> selector(new Plexo::Infra::PandlNs0Impl);
      },
      "ASSERT plexo/service/PandlNsImpl");
}

} // namespace

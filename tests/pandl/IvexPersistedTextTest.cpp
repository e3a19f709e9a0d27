/*
 * Checks that Ivex data objects survive being written out and read back, both as XML text and
 * through a configuration store. The New* builders fill objects with fixed values, and ThroughSoap
 * and ThroughConfig write one and read it back under a given version. The tests then compare the
 * result with the original by AnyEquals, and look at the order of elements, at the exact text of
 * one small object, at an empty array and at a field that depends on the version. The objects are
 * built afresh where they are used, so the tests share no data, but they do rely on the API
 * start-up done once by the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lattix/main/Config.h"
#include "plexo/misc/ConfigSerializeVisitor.h"
#include "plexo/misc/ValueText.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.h"
#include "tests/pandl/IvexTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::DataObject;
using Plexo::Version;

class IvexPersistedTextTest : public ::testing::Test {
protected:
   // GoogleTest runs this once, before the first test of the suite, so the lookups of versions and
   // types by name in the helpers come after the API has been started.
   static void SetUpTestSuite() { PandlTest::StartApi(); }
};

Version* Ivex(const std::string& shortName)
{
   return PandlTest::FindVersion("ivex.version." + shortName);
}

// Writes and reads under the same version, so a field hidden from that version is missing from the
// result. The XML comes back through text, which callers search or print when a check fails.
Ref<Any> ThroughSoap(const Any* value, Version* version, std::string& text)
{
   text = Plexo::SerializeToXmlString(value, 4096, version);
   Ref<Any> read;
   Plexo::DeserializeFromXmlString(text, read, version, nullptr, nullptr);
   return read;
}

// Makes a new scratch configuration on each call, so nothing stored for an earlier value can show
// up in a later read. Writing takes no version here; only the read does. Both calls must name the
// same path, or the read would not look where the value was put.
Ref<Any> ThroughConfig(const Any* value, Version* version)
{
   Ref<Lattix::Service::Config> config;
   Lattix::Service::CreateScratchConfig(config);
   Ref<Lattix::Service::Config::View> view;
   config->GetRootView(view);
   Plexo::SerializeToConfig(value, view.Get(), "", false);
   Ref<Any> read;
   Plexo::DeserializeFromConfig(read, view.Get(), "", false, nullptr, version, nullptr);
   return read;
}

Ref<Ivex::HostInfo> NewHost(const std::string& id)
{
   Ref<Ivex::HostInfo> host(Ivex::HostInfo::Create());
   host->SetHostId(id);
   host->SetHostName(id + ".example");
   host->SetSslThumbprint("AB:CD");
   host->GetIpAddress()->Append("10.0.0.1");
   host->GetMac()->Append("00:50:56:00:00:01");
   host->SetKelpdPort(902);
   host->SetVersion("8.0.1");
   host->SetBuild("42");
   host->SetHostInfoState("KNOWN");
   return host;
}

// Creates an instance from a type name known only at run time. The result is a plain Any, so
// callers set its fields through FindProperty and cast it to the base class that the setter wants.
Ref<Any> NewGeneric(const char* type)
{
   Ref<Any> value;
   PandlTest::DataType(type)->CreateInstance(value);
   return value;
}

Ref<Ivex::ConfigInfoEx> NewClusterConfig()
{
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   // The compute resource's configuration, then the cluster's, then the agent's.
   config->SetVmSwapPlacement("vmDirectory");
   config->SetOstraEnabled(true);
   Ref<Zeb::Cluster::QavConfigInfo> qav(Zeb::Cluster::QavConfigInfo::Create());
   qav->SetEnabled(true);
   qav->SetFailoverLevel(1);
   config->SetQavConfig(qav.Get());
   Ref<Any> brx = NewGeneric("zeb.cluster.BrxConfigInfo");
   PandlTest::DataType("zeb.cluster.BrxConfigInfo")
      ->FindProperty("enabled")
      ->SetBool(static_cast<DataObject*>(brx.Get()), false);
   config->SetBrxConfig(static_cast<Plexo::DynamicData*>(brx.Get()));
   // A per-VM setting of the agent's own kind where the cluster's is expected.
   Ref<Ivex::QavVmConfigInfo> vm(Ivex::QavVmConfigInfo::Create());
   vm->SetKey(Plexo::MoRef::Create(PandlTest::ManagedType("zeb.VirtualMachine"), "vm-11").Get());
   vm->SetCfgFilePath("/volumes/ds1/vm11/vm11.cfg");
   // This array is filled after the BRX settings, yet the round-trip test expects qavVmConfig
   // ahead of brxConfig in the text. The order of elements must therefore come from the type, not
   // from the order of these calls.
   config->GetQavVmConfig()->Append(vm.Get());
   config->SetFaultDomainId("fd-1");
   config->SetVersion(9);
   Ref<Ivex::AgentVmInfo> agent(Ivex::AgentVmInfo::Create());
   agent->SetVmCfgFilePath("/volumes/ds1/agent/agent.cfg");
   agent->SetHostId("host-1");
   config->GetAgentVmList()->Append(agent.Get());
   config->SetNumRequiredAgentVms(1);
   config->SetBrxFlattenSharesEnabled(true);
   Ref<Ivex::PreemptibleVmPairInfo> pair(Ivex::PreemptibleVmPairInfo::Create());
   pair->SetId(4);
   pair->SetMonitoredVm(Plexo::MoRef::Create(PandlTest::ManagedType("zeb.VirtualMachine"), "vm-1").Get());
   pair->SetPreemptibleVm(Plexo::MoRef::Create(PandlTest::ManagedType("zeb.VirtualMachine"), "vm-2").Get());
   pair->SetMonitoredVmCfgFilePath("/volumes/ds1/vm1/vm1.cfg");
   pair->SetPreemptibleVmCfgFilePath("/volumes/ds1/vm2/vm2.cfg");
   config->GetPreemptibleVmPairList()->Append(pair.Get());
   return config;
}

// The indexes tie the parts together: the single VM has index 0 in the dictionary, and the
// compatibility entry and the protection list both use that same 0. Change them together.
Ref<Ivex::VirtualMachineMetadata> NewMetadata()
{
   Ref<Ivex::VirtualMachineMetadata> metadata(Ivex::VirtualMachineMetadata::Create());
   metadata->SetFaultDomainId("fd-1");
   metadata->SetVersion(17);
   Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   for (int i = 0; i < 2; ++i) {
      Ref<Ivex::DictionaryEntry> host(Ivex::DictionaryEntry::Create());
      host->SetIndex(i);
      host->SetName("host-" + std::to_string(i));
      dictionary->GetHosts()->Append(host.Get());
   }
   Ref<Ivex::DictionaryEntry> vm(Ivex::DictionaryEntry::Create());
   vm->SetIndex(0);
   vm->SetName("/volumes/ds1/vm1/vm1.cfg");
   dictionary->GetVms()->Append(vm.Get());
   metadata->SetDictionary(dictionary.Get());
   Ref<Ivex::VmCompatMatrix> matrix(Ivex::VmCompatMatrix::Create());
   Ref<Ivex::VmCompatibility> compatibility(Ivex::VmCompatibility::Create());
   compatibility->SetIndex(0);
   // Hosts 0 and 9.
   compatibility->SetCompatMask(Plexo::Binary{0x01, 0x02});
   matrix->GetRestartCompat()->Append(compatibility.Get());
   metadata->SetCompatMatrix(matrix.Get());
   Ref<Ivex::VmProtectionList> protection(Ivex::VmProtectionList::Create());
   protection->GetVms()->Append(0);
   metadata->SetProtectionList(protection.Get());
   return metadata;
}

Ref<Ivex::KvStore> NewStore()
{
   Ref<Ivex::KvStore> store(Ivex::KvStore::Create());
   store->SetFaultDomainId("fd-1");
   store->SetVersion(5);
   for (int i = 0; i < 2; ++i) {
      Ref<Ivex::KeyValue> entry(Ivex::KeyValue::Create());
      entry->SetKey("key" + std::to_string(i));
      // The angle brackets and the ampersand are markup in XML, so the value comes back equal only
      // if the writer escapes them and the reader undoes it.
      entry->SetValue("<value & " + std::to_string(i) + ">");
      entry->SetVersion(i + 1);
      store->GetKeyValues()->Append(entry.Get());
   }
   return store;
}

// Where each name first stands in the text, in the order given; npos where missing.
std::vector<size_t> Positions(const std::string& text, const std::vector<std::string>& elements)
{
   std::vector<size_t> positions;
   for (const std::string& element : elements) {
      // An element may open with or without attributes, so both forms are tried. The closing
      // bracket or space keeps "host" from matching "<hostId>". npos is the largest size_t, so min
      // picks whichever form was found and yields npos only if neither was.
      positions.push_back(std::min(text.find("<" + element + ">"), text.find("<" + element + " ")));
   }
   return positions;
}

TEST_F(IvexPersistedTextTest, PersistedValuesComeBackEqualInDeclarationOrder)
{
   Ref<Ivex::HostList> list(Ivex::HostList::Create());
   list->SetFaultDomainId("fd-1");
   list->SetVersion(3);
   list->GetHosts()->Append(NewHost("host-1").Get());
   list->GetHosts()->Append(NewHost("host-2").Get());
   Ref<Ivex::VirtualMachineMetadataUpdate> update(Ivex::VirtualMachineMetadataUpdate::Create());
   update->SetFaultDomainId("fd-1");
   update->SetVersion(18);
   // The entry has no field set, and the test still expects a deletedVms element for it. The
   // temporary Ref lives until the end of the statement, so the raw pointer is valid during
   // Append.
   update->GetDeletedVms()->Append(Ref<Ivex::DictionaryEntry>(Ivex::DictionaryEntry::Create()).Get());

   struct Case {
      const char* name;
      Ref<Any> value;
      // Only the first place of a name counts, so a name that recurs can be listed just once. In
      // the host list, "version" is found at the list's own field; the host's version, between
      // kelpdPort and build, is left out because a search for it would stop at the earlier one.
      std::vector<std::string> order;  // elements in the order the text must hold them
   };
   const Case cases[] = {
      {"hostlist", Ref<Any>(list.Get()),
       {"faultDomainId", "version", "host", "hostId", "hostName", "sslThumbprint", "ipAddress", "mac", "kelpdPort",
        "build", "hostInfoState"}},
      {"clusterconfig", Ref<Any>(NewClusterConfig().Get()),
       {"vmSwapPlacement", "ostraEnabled", "qavConfig", "qavVmConfig", "cfgFilePath", "brxConfig", "faultDomainId",
        "version", "agentVmList", "numRequiredAgentVms", "brxFlattenSharesEnabled", "preemptibleVmPairList", "id",
        "monitoredVm", "preemptibleVm", "monitoredVmCfgFilePath", "preemptibleVmCfgFilePath"}},
      {"vmmetadata", Ref<Any>(NewMetadata().Get()),
       {"faultDomainId", "version", "dictionary", "hosts", "vms", "compatMatrix", "restartCompat", "compatMask",
        "protectionList"}},
      {"vmmetadata update", Ref<Any>(update.Get()), {"faultDomainId", "version", "deletedVms"}},
      {"kvstore", Ref<Any>(NewStore().Get()), {"faultDomainId", "version", "keyValues", "key", "value"}},
   };
   Version* version = Ivex("version1");
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string text;
      Ref<Any> read = ThroughSoap(c.value.Get(), version, text);
      ASSERT_NE(nullptr, read.Get()) << text;
      EXPECT_EQ(c.value->GetType(), read->GetType());
      EXPECT_TRUE(Plexo::AnyEquals(c.value.Get(), read.Get(), 0, false))
         << text << "\nread back:\n" << Plexo::SerializeAsText(read.Get(), 0);
      const std::vector<size_t> positions = Positions(text, c.order);
      for (size_t i = 0; i < positions.size(); ++i) {
         // This must come before the order check: a missing element has position npos, which is
         // greater than any real position and would pass as coming later.
         ASSERT_NE(std::string::npos, positions[i]) << c.order[i] << " in " << text;
         if (i > 0) {
            EXPECT_LT(positions[i - 1], positions[i]) << c.order[i - 1] << " before " << c.order[i] << " in " << text;
         }
      }
      Ref<Any> stored = ThroughConfig(c.value.Get(), version);
      ASSERT_NE(nullptr, stored.Get());
      EXPECT_TRUE(Plexo::AnyEquals(c.value.Get(), stored.Get(), 0, false))
         << Plexo::SerializeAsText(c.value.Get(), 0) << "\nread back:\n" << Plexo::SerializeAsText(stored.Get(), 0);
   }
   // The compatibility mask keeps its bytes.
   std::string text;
   Ref<Any> read = ThroughSoap(NewMetadata().Get(), version, text);
   auto* metadata = dynamic_cast<Ivex::VirtualMachineMetadata*>(read.Get());
   ASSERT_NE(nullptr, metadata);
   // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
   EXPECT_EQ((Plexo::Binary{0x01, 0x02}), metadata->GetCompatMatrix()->GetRestartCompat()->GetAt(0)->GetCompatMask());
   // The agent's per-VM setting comes back as its own class.
   read = ThroughSoap(NewClusterConfig().Get(), version, text);
   auto* config = dynamic_cast<Ivex::ConfigInfoEx*>(read.Get());
   ASSERT_NE(nullptr, config);
   ASSERT_EQ(1, config->GetQavVmConfig()->GetLength());
   // The cast succeeds only if the element was rebuilt as the derived class; an object of the base
   // class would give null here.
   EXPECT_NE(nullptr, dynamic_cast<Ivex::QavVmConfigInfo*>(config->GetQavVmConfig()->GetAt(0)));
}

// Pins the complete text, so a change in namespace, attribute, element order or spacing fails here
// even if values still read back equal. The host is built by hand rather than with NewHost because
// mac and hostInfoState stay unset, and the expected text has no elements for them. Array items
// stand directly under their parent: one host gives one host element with no wrapper around it.
TEST_F(IvexPersistedTextTest, SmallHostListText)
{
   Ref<Ivex::HostList> list(Ivex::HostList::Create());
   list->SetFaultDomainId("fd-1");
   list->SetVersion(3);
   Ref<Ivex::HostInfo> host(Ivex::HostInfo::Create());
   host->SetHostId("host-1");
   host->SetHostName("h1");
   host->SetSslThumbprint("AB");
   host->GetIpAddress()->Append("10.0.0.1");
   host->SetKelpdPort(902);
   host->SetVersion("8.0.1");
   host->SetBuild("42");
   list->GetHosts()->Append(host.Get());
   const std::string text = Plexo::SerializeToXmlString(list.Get(), 1024, Ivex("version1"));
   EXPECT_EQ("<obj xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"" 
             " xmlns=\"urn:ivex\" versionId=\"1.0\" xsi:type=\"IvexHostList\"><faultDomainId>fd-1</faultDomainId>"
             "<version>3</version><host><hostId>host-1</hostId><hostName>h1</hostName><sslThumbprint>AB</sslThumbprint>"
             "<ipAddress>10.0.0.1</ipAddress><kelpdPort>902</kelpdPort><version>8.0.1</version><build>42</build></host>"
             "</obj>",
             text);
}

TEST_F(IvexPersistedTextTest, EmptyRequiredArrayReadsBackEmpty)
{
   Ref<Ivex::HostInfo> host = NewHost("host-3");
   // Replaces the array that NewHost filled with one address. An empty array has no items to
   // write, so this checks that the reader still yields an array of length 0 and an object equal
   // to the original.
   host->SetIpAddress(Plexo::Array<std::string>::Create());
   std::string text;
   Ref<Any> read = ThroughSoap(host.Get(), Ivex("version1"), text);
   auto* back = dynamic_cast<Ivex::HostInfo*>(read.Get());
   ASSERT_NE(nullptr, back) << text;
   EXPECT_EQ(0, back->GetIpAddress()->GetLength()) << text;
   EXPECT_TRUE(Plexo::AnyEquals(host.Get(), back, 0, false)) << text;
   Ref<Any> stored = ThroughConfig(host.Get(), Ivex("version1"));
   auto* fromConfig = dynamic_cast<Ivex::HostInfo*>(stored.Get());
   ASSERT_NE(nullptr, fromConfig);
   EXPECT_EQ(0, fromConfig->GetIpAddress()->GetLength());
}

// A field of a host API feature version travels only where the version sees it.
TEST_F(IvexPersistedTextTest, FeatureFieldTravelsOnlyUnderTheDevelopmentVersion)
{
   Ref<Ivex::ConfigInfoEx> config = NewClusterConfig();
   Ref<Any> nas = NewGeneric("zeb.cluster.NasDatastoreConfigInfo");
   PandlTest::DataType("zeb.cluster.NasDatastoreConfigInfo")
      ->FindProperty("currentVersion")
      ->SetInt(static_cast<DataObject*>(nas.Get()), 3);
   config->SetNasConfig(static_cast<Plexo::DynamicData*>(nas.Get()));
   Plexo::DataPropertyImpl* field = PandlTest::DataType("ivex.ConfigInfoEx")->FindProperty("nasConfig");
   // Stops the test here if the lookup fails, since the next line and the loop dereference the
   // pointer.
   ASSERT_NE(nullptr, field);
   EXPECT_EQ("zeb.version.HovraExternalStorageSupport", field->GetVersion()->GetName());

   struct Case {
      const char* version;
      bool kept;
   };
   // Under version1 the field is hidden: the text lacks nasConfig, the object read back has it
   // unset, and it differs from the original, which still holds it. Under unstable all of these
   // turn round. The one flag therefore serves as the expected result of each check on the field.
   const Case cases[] = {{"version1", false}, {"unstable", true}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.version);
      Version* version = Ivex(c.version);
      EXPECT_EQ(c.kept, field->IsVisibleIn(version));
      std::string text;
      Ref<Any> read = ThroughSoap(config.Get(), version, text);
      auto* back = dynamic_cast<Ivex::ConfigInfoEx*>(read.Get());
      ASSERT_NE(nullptr, back) << text;
      EXPECT_EQ(c.kept, text.find("<nasConfig>") != std::string::npos) << text;
      EXPECT_EQ(c.kept, back->IsSetNasConfig());
      EXPECT_EQ(c.kept, Plexo::AnyEquals(config.Get(), back, 0, false));
      // Checked in both cases, to show that leaving out the hidden field does not disturb the rest
      // of the object.
      EXPECT_EQ("fd-1", back->GetFaultDomainId());
   }
}

} // namespace

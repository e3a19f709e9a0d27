#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pandl/zebutil/ZebUtil.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/pandl/PandlTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::DataArray;
using Zeb::Host::NetworkInfo;
using Zeb::Host::OpaqueNetworkInfo;
using Zeb::Host::OpaqueSwitch;
using Zeb::Host::PhysicalNic;
using Strings = std::vector<std::string>;

class ZebUtilTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { PandlTest::StartApi(); }
};

OpaqueNetworkInfo* MakeNetwork(const std::string& id, const std::string& type, const Strings& zones)
{
   OpaqueNetworkInfo* network = OpaqueNetworkInfo::Create();
   network->SetOpaqueNetworkId(id);
   network->SetOpaqueNetworkType(type);
   if (!zones.empty()) {
      network->SetPnicZone(Plexo::Array<std::string>::FromList(zones));
   }
   return network;
}

OpaqueSwitch* MakeSwitch(const std::string& key, const Strings& zones, const Strings& pnics = Strings())
{
   OpaqueSwitch* opaqueSwitch = OpaqueSwitch::Create();
   opaqueSwitch->SetKey(key);
   if (!zones.empty()) {
      DataArray<OpaqueSwitch::PhysicalNicZone>* zoneArray = OpaqueSwitch::PhysicalNicZone::CreateArray();
      for (const std::string& zone : zones) {
         OpaqueSwitch::PhysicalNicZone* element = OpaqueSwitch::PhysicalNicZone::Create();
         element->SetKey(zone);
         zoneArray->Append(element);
      }
      opaqueSwitch->SetPnicZone(zoneArray);
   }
   if (!pnics.empty()) {
      opaqueSwitch->SetPnic(Plexo::Array<std::string>::FromList(pnics));
   }
   return opaqueSwitch;
}

PhysicalNic* MakeNic(const std::string& key)
{
   PhysicalNic* nic = PhysicalNic::Create();
   nic->SetKey(key);
   nic->SetDevice("dev-" + key);
   return nic;
}

Ref<NetworkInfo> MakeNetworkInfo(const std::vector<OpaqueNetworkInfo*>& networks,
                                 const std::vector<OpaqueSwitch*>& switches)
{
   Ref<NetworkInfo> info(NetworkInfo::Create());
   DataArray<OpaqueNetworkInfo>* networkArray = OpaqueNetworkInfo::CreateArray();
   for (OpaqueNetworkInfo* network : networks) {
      networkArray->Append(network);
   }
   info->SetOpaqueNetwork(networkArray);
   DataArray<OpaqueSwitch>* switchArray = OpaqueSwitch::CreateArray();
   for (OpaqueSwitch* opaqueSwitch : switches) {
      switchArray->Append(opaqueSwitch);
   }
   info->SetOpaqueSwitch(switchArray);
   return info;
}

std::string SwitchKey(const Ref<OpaqueSwitch>& opaqueSwitch)
{
   return opaqueSwitch ? opaqueSwitch->GetKey() : "<none>";
}

TEST_F(ZebUtilTest, TheServingSwitchHoldsEveryZoneOfTheFirstMatchingNetwork)
{
   struct Case {
      const char* name;
      std::vector<OpaqueNetworkInfo*> networks;
      std::vector<OpaqueSwitch*> switches;
      std::string expected;
   };
   const std::vector<Case> cases = {
      {"a network without zones", {MakeNetwork("n", "t", {})}, {MakeSwitch("s0", {"a"})}, "<none>"},
      {"a superset of the zones", {MakeNetwork("n", "t", {"a"})}, {MakeSwitch("s0", {"b"}), MakeSwitch("s1", {"b", "a"})},
       "s1"},
      {"more zones but one missing", {MakeNetwork("n", "t", {"a", "b"})}, {MakeSwitch("s0", {"a", "c", "d"})},
       "<none>"},
      {"the zones in another order", {MakeNetwork("n", "t", {"a", "b"})},
       {MakeSwitch("s0", {"a", "c", "d"}), MakeSwitch("s1", {"b", "a"})}, "s1"},
      {"the first of two that qualify", {MakeNetwork("n", "t", {"a"})}, {MakeSwitch("s0", {"a"}), MakeSwitch("s1", {"a"})},
       "s0"},
      {"fewer zones than the network lists", {MakeNetwork("n", "t", {"a", "a"})}, {MakeSwitch("s0", {"a"})}, "<none>"},
      {"only the first network of that id and type counts",
       {MakeNetwork("n", "t", {"x"}), MakeNetwork("n", "t", {"a"})}, {MakeSwitch("s0", {"a"})}, "<none>"},
      {"the type must match too", {MakeNetwork("n", "other", {"a"}), MakeNetwork("n", "t", {"b"})},
       {MakeSwitch("s0", {"a"}), MakeSwitch("s1", {"b"})}, "s1"},
      {"no network of that id", {MakeNetwork("m", "t", {"a"})}, {MakeSwitch("s0", {"a"})}, "<none>"},
      {"no switches", {MakeNetwork("n", "t", {"a"})}, {}, "<none>"},
      {"a switch without zones", {MakeNetwork("n", "t", {"a"})}, {MakeSwitch("s0", {})}, "<none>"},
   };
   for (const Case& c : cases) {
      Ref<NetworkInfo> info = MakeNetworkInfo(c.networks, c.switches);
      Ref<OpaqueSwitch> found(MakeSwitch("stale", {}));
      ZebUtil::FindOpaqueSwitch(info.Get(), "n", "t", found);
      EXPECT_EQ(c.expected, SwitchKey(found)) << c.name;
   }
   Ref<OpaqueSwitch> found(MakeSwitch("stale", {}));
   ZebUtil::FindOpaqueSwitch(nullptr, "n", "t", found);
   EXPECT_FALSE(found);
}

// A host configuration whose network lists the NICs, an opaque network "n"
// in zone "a" and one switch in that zone with the given NIC keys.
Ref<Plexo::Any> MakeHostConfig(const Strings& switchPnics, const Strings& hostNics)
{
   Ref<NetworkInfo> info =
      MakeNetworkInfo({MakeNetwork("n", "t", {"a"})}, {MakeSwitch("s0", {"a"}, switchPnics)});
   DataArray<PhysicalNic>* nics = PhysicalNic::CreateArray();
   for (const std::string& key : hostNics) {
      nics->Append(MakeNic(key));
   }
   info->SetPnic(nics);
   Ref<Plexo::Any> config;
   PandlTest::DataType("zeb.host.ConfigInfo")->CreateInstance(config);
   auto* object = static_cast<Plexo::DataObject*>(config.Get());
   object->GetDataObjectType()->FindProperty("network")->SetObject(object, info.Get());
   return config;
}

Strings NicKeys(const Ref<DataArray<PhysicalNic>>& nics)
{
   if (!nics) {
      return {"<no array>"};
   }
   Strings keys;
   for (int32_t index = 0; index < nics->GetLength(); ++index) {
      keys.push_back(nics->GetAt(index)->GetKey());
   }
   return keys;
}

TEST_F(ZebUtilTest, TheSwitchsNicKeysResolveToTheHostsNicsInTheSwitchsOrder)
{
   Ref<OpaqueNetworkInfo> served(MakeNetwork("n", "t", {"a"}));
   Ref<OpaqueNetworkInfo> unserved(MakeNetwork("n", "t2", {"a"}));
   struct Case {
      const char* name;
      Strings switchPnics;
      Strings hostNics;
      OpaqueNetworkInfo* network;
      bool startWithArray;
      Strings expected;
   };
   const std::vector<Case> cases = {
      {"two keys into a fresh array", {"k2", "k1"}, {"k1", "k2", "k3"}, served.Get(), false, {"k2", "k1"}},
      {"an array that held an element is emptied first", {"k1"}, {"k1"}, served.Get(), true, {"k1"}},
      {"a key the host does not have is left out", {"k1", "k9"}, {"k1"}, served.Get(), false, {"k1"}},
      {"no switch: untouched", {"k1"}, {"k1"}, unserved.Get(), true, {"old"}},
      {"no switch and no array: still none", {"k1"}, {"k1"}, unserved.Get(), false, {"<no array>"}},
      {"a switch without NICs: untouched", {}, {"k1"}, served.Get(), true, {"old"}},
   };
   for (const Case& c : cases) {
      Ref<Plexo::Any> config = MakeHostConfig(c.switchPnics, c.hostNics);
      Ref<DataArray<PhysicalNic>> out;
      if (c.startWithArray) {
         out = PhysicalNic::CreateArray();
         out->Append(MakeNic("old"));
      }
      ZebUtil::GetPnicsForOpaqueNetwork(static_cast<Plexo::DataObject*>(config.Get()), c.network, out);
      EXPECT_EQ(c.expected, NicKeys(out)) << c.name;
   }
}

TEST_F(ZebUtilTest, AKeyedLookupFindsTheFirstMatchOrAnswersTheLength)
{
   DataArray<PhysicalNic>* empty = PhysicalNic::CreateArray();
   Ref<DataArray<PhysicalNic>> emptyHeld(empty);
   DataArray<PhysicalNic>* nics = PhysicalNic::CreateArray();
   Ref<DataArray<PhysicalNic>> nicsHeld(nics);
   nics->Append(nullptr);
   nics->Append(MakeNic("a"));
   PhysicalNic* firstB = MakeNic("b");
   nics->Append(firstB);
   nics->Append(MakeNic("b"));
   struct Case {
      const char* name;
      const DataArray<PhysicalNic>* array;
      std::string key;
      const Plexo::DataObject* expected;
      int32_t index;
   };
   const std::vector<Case> cases = {
      {"an empty array", empty, "a", nullptr, 0},
      {"a null element is passed over", nics, "a", nics->GetAt(1), 1},
      {"duplicate keys: the first", nics, "b", firstB, 2},
      {"no match: the length", nics, "c", nullptr, 4},
      {"keys compare exactly", nics, "B", nullptr, 4},
   };
   for (const Case& c : cases) {
      int32_t index = -1;
      EXPECT_EQ(c.expected, ZebUtil::FindElementByKey(c.array, c.key, index)) << c.name;
      EXPECT_EQ(c.index, index) << c.name;
   }
}

TEST_F(ZebUtilTest, ANewMessageArrayIsEmptyAndHoldsLocalizableMessages)
{
   Ref<DataArray<Plexo::LocalizableMessage>> messages;
   ZebUtil::NewMessageArray(messages);
   ASSERT_TRUE(messages);
   EXPECT_EQ(0, messages->GetLength());
   EXPECT_EQ("pandl.LocalizableMessage", messages->GetElementType()->GetName());
   EXPECT_EQ(1, messages->GetRefCount());
   EXPECT_STREQ("pyl", ZebUtil::kHostedServerProductId);
}

TEST_F(ZebUtilTest, DataArraysClearFromTheBackAndAppendAllInOrder)
{
   Ref<PhysicalNic> a(MakeNic("a"));
   Ref<PhysicalNic> b(MakeNic("b"));
   Ref<PhysicalNic> c(MakeNic("c"));
   Ref<DataArray<PhysicalNic>> target(PhysicalNic::CreateArray());
   Ref<DataArray<PhysicalNic>> source(PhysicalNic::CreateArray());
   target->Append(a.Get());
   source->Append(b.Get());
   source->Append(nullptr);
   source->Append(c.Get());

   DataArray<PhysicalNic>::AppendAll(target.Get(), source.Get());
   ASSERT_EQ(4, target->GetLength());
   EXPECT_EQ(a.Get(), target->GetAt(0));
   EXPECT_EQ(b.Get(), target->GetAt(1));
   EXPECT_EQ(nullptr, target->GetAt(2));
   EXPECT_EQ(c.Get(), target->GetAt(3));
   EXPECT_EQ(3, b->GetRefCount());

   Ref<DataArray<PhysicalNic>> empty(PhysicalNic::CreateArray());
   DataArray<PhysicalNic>::AppendAll(target.Get(), empty.Get());
   EXPECT_EQ(4, target->GetLength());
   DataArray<PhysicalNic>::AppendAll(source.Get(), source.Get());
   ASSERT_EQ(6, source->GetLength());
   EXPECT_EQ(b.Get(), source->GetAt(3));
   EXPECT_EQ(c.Get(), source->GetAt(5));

   Plexo::DataArrayBase::ClearFromBack(target.Get());
   EXPECT_EQ(0, target->GetLength());
   EXPECT_EQ(1, a->GetRefCount());
   Plexo::DataArrayBase::ClearFromBack(source.Get());
   EXPECT_EQ(1, b->GetRefCount());
   Plexo::DataArrayBase::ClearFromBack(empty.Get());
   EXPECT_EQ(0, empty->GetLength());
}

} // namespace

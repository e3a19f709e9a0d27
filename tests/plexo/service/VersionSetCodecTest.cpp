#include "plexo/service/VersionSetCodec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/versions/CompositeVersion.h"
#include "plexo/typeSystem/versions/Version.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/support/CapturedLog.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/plexo/typeSystem/TypeSystemTestSupport.h"

namespace {

using Plexo::Version;
using Plexo::VersionSetCodec;

// Official versions of a namespace "ns" made for the test, each with its
// internal twin; none is registered anywhere.
class TestVersions {
public:
   explicit TestVersions(const std::vector<std::string>& names)
   {
      for (const std::string& name : names) {
         std::string wireId = std::to_string(officials_.size() + 1);
         Plexo::VersionRecord record = {name.c_str(), "ns", wireId.c_str(), "", "", Plexo::VERSION_LTS, 0};
         Lattix::Ref<Plexo::OfficialVersion> official(new Plexo::OfficialVersion(0, record, {}));
         Lattix::Ref<Plexo::InternalVersion> internal(new Plexo::InternalVersion(official.Get()));
         official->SetInternalVersion(internal.Get());
         officials_.push_back(official);
         internals_.push_back(internal);
      }
   }

   Version* Official(size_t i) const { return officials_[i].Get(); }
   Version* Internal(size_t i) const { return internals_[i].Get(); }
   std::vector<Version*> Officials() const
   {
      std::vector<Version*> versions;
      for (const auto& official : officials_) {
         versions.push_back(official.Get());
      }
      return versions;
   }

   Lattix::Ref<VersionSetCodec> MakeCodec(const std::vector<Version*>& versions) const
   {
      return Lattix::Ref<VersionSetCodec>(new VersionSetCodec(versions));
   }

private:
   std::vector<Lattix::Ref<Plexo::OfficialVersion>> officials_;
   std::vector<Lattix::Ref<Plexo::InternalVersion>> internals_;
};

std::vector<std::string> Names(const std::vector<Version*>& versions)
{
   std::vector<std::string> names;
   for (const Version* version : versions) {
      names.push_back(version->GetKey());
   }
   return names;
}

// Given out of order: the codec sorts them to ns.a (ns/6) ... ns.f (ns/1).
const std::vector<std::string> SIX = {"ns.f", "ns.e", "ns.d", "ns.c", "ns.b", "ns.a"};
const std::vector<std::string> EIGHT = {"ns.a", "ns.b", "ns.c", "ns.d", "ns.e", "ns.f", "ns.g", "ns.h"};

TEST(VersionSetCodecTest, ListIsSortedByNameAndIdentifierFingerprintsIt)
{
   TestVersions six(SIX);
   Lattix::Ref<VersionSetCodec> codec = six.MakeCodec(six.Officials());
   std::vector<Version*> sorted;
   for (const auto& version : codec->GetVersions()) {
      sorted.push_back(version.Get());
   }
   EXPECT_EQ((std::vector<std::string>{"ns/6", "ns/5", "ns/4", "ns/3", "ns/2", "ns/1"}), Names(sorted));
   EXPECT_TRUE(std::regex_match(codec->GetIdentifier(), std::regex("c[0-9a-f]{4}"))) << codec->GetIdentifier();
   EXPECT_EQ(codec->GetIdentifier() + "r", codec->GetPrefix());

   // The same list in another order has the same identifier; another list another one.
   std::vector<Version*> reversed = six.Officials();
   std::reverse(reversed.begin(), reversed.end());
   EXPECT_EQ(codec->GetIdentifier(), six.MakeCodec(reversed)->GetIdentifier());
   TestVersions eight(EIGHT);
   EXPECT_NE(codec->GetIdentifier(), eight.MakeCodec(eight.Officials())->GetIdentifier());
}

// The identifiers this hash gives for fixed lists; a peer with the same list
// must compute the same ones.
TEST(VersionSetCodecTest, PinnedIdentifiers)
{
   TestVersions six(SIX);
   TestVersions eight(EIGHT);
   std::vector<Version*> withTwins;
   for (size_t i = 0; i < 2; ++i) {
      withTwins.push_back(eight.Official(i));
      withTwins.push_back(eight.Internal(i));
   }
   struct Case {
      std::vector<Version*> versions;
      const char* identifier;
   };
   const Case cases[] = {
      {six.Officials(), "cb3c8"},
      {eight.Officials(), "c4ffc"},
      {withTwins, "c2e88"},
      // Nothing hashed: the seed 0 folds to 0.
      {{}, "c0000"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.identifier, six.MakeCodec(c.versions)->GetIdentifier());
   }
}

TEST(VersionSetCodecTest, EncodesRunLengthsAndDecodesThemBack)
{
   TestVersions six(SIX);
   TestVersions eight(EIGHT);
   struct Case {
      const TestVersions* versions;
      size_t listSize;
      std::vector<size_t> members;
      // After the prefix: the Fibonacci codes of the run lengths plus one, in base64.
      const char* encoded;
   };
   const Case cases[] = {
      // Runs 0, 1, 2, 2, 1: the codes 11, 011, 0011, 0011, 011.
      {&six, 6, {1, 2, 5}, "2Zs"},
      // The same and the tail run 2 (code 0011).
      {&eight, 8, {1, 2, 5}, "2Zsw"},
      // The leading "in" run of length 0 and the tail with the whole list: 11, 01011.
      {&six, 6, {}, "1g"},
      // One "in" run over the whole list and no tail: 01011.
      {&six, 6, {0, 1, 2, 3, 4, 5}, "W"},
      // Runs 1, 7 (codes 011, 000011).
      {&eight, 8, {0}, "YY"},
      // Runs 0, 7, 1 (codes 11, 000011, 011).
      {&eight, 8, {7}, "w2"},
   };
   for (const Case& c : cases) {
      std::vector<Version*> list = c.versions->Officials();
      ASSERT_EQ(c.listSize, list.size());
      Lattix::Ref<VersionSetCodec> codec = c.versions->MakeCodec(list);
      std::vector<Version*> set;
      std::vector<Version*> expected;
      for (size_t member : c.members) {
         set.push_back(codec->GetVersions()[member].Get());
         expected.push_back(codec->GetVersions()[member].Get());
      }
      std::string text = codec->Encode(set);
      EXPECT_EQ(codec->GetPrefix() + c.encoded, text);
      EXPECT_EQ(Names(expected), Names(codec->Decode(text))) << text;
   }
}

TEST(VersionSetCodecTest, EverySubsetComesBackInListOrder)
{
   TestVersions six(SIX);
   Lattix::Ref<VersionSetCodec> codec = six.MakeCodec(six.Officials());
   for (unsigned mask = 0; mask < 64; ++mask) {
      std::vector<Version*> expected;
      for (size_t i = 0; i < 6; ++i) {
         if ((mask & (1u << i)) != 0) {
            expected.push_back(codec->GetVersions()[i].Get());
         }
      }
      // Given backwards and with a duplicate: neither order nor repetition matters.
      std::vector<Version*> set(expected.rbegin(), expected.rend());
      if (!set.empty()) {
         set.push_back(set.front());
      }
      std::string text = codec->Encode(set);
      EXPECT_EQ(Names(expected), Names(codec->Decode(text))) << mask << " " << text;
   }
}

// An official version and its internal twin share their name; sets of
// either stay apart.
TEST(VersionSetCodecTest, TwinsWithTheSameNameKeepTheirOrder)
{
   TestVersions two({"ns.b", "ns.a"});
   std::vector<Version*> list = {two.Official(0), two.Internal(0), two.Official(1), two.Internal(1)};
   Lattix::Ref<VersionSetCodec> codec = two.MakeCodec(list);
   std::vector<Version*> sorted;
   for (const auto& version : codec->GetVersions()) {
      sorted.push_back(version.Get());
   }
   EXPECT_EQ((std::vector<std::string>{"ns/2", "internalns/2", "ns/1", "internalns/1"}), Names(sorted));
   const std::vector<std::vector<Version*>> sets = {
      {two.Internal(1)},
      {two.Internal(0), two.Official(1)},
      {two.Internal(1), two.Internal(0)},
      {two.Official(0), two.Internal(0), two.Official(1), two.Internal(1)},
   };
   for (const std::vector<Version*>& set : sets) {
      std::vector<Version*> decoded = codec->Decode(codec->Encode(set));
      std::vector<Version*> expected;
      for (Version* version : sorted) {
         if (std::find(set.begin(), set.end(), version) != set.end()) {
            expected.push_back(version);
         }
      }
      EXPECT_EQ(Names(expected), Names(decoded));
   }
}

TEST(VersionSetCodecTest, MalformedTextsAreRefused)
{
   TestVersions six(SIX);
   Lattix::Ref<VersionSetCodec> codec = six.MakeCodec(six.Officials());
   TestVersions eight(EIGHT);
   std::string foreign = eight.MakeCodec(eight.Officials())->Encode({eight.Official(0)});
   const std::string prefix = codec->GetPrefix();
   struct Case {
      std::string text;
      std::string message;
   };
   const Case cases[] = {
      {foreign, "Decode: versionName = " + foreign},
      {codec->GetIdentifier(), "Decode: versionName = " + codec->GetIdentifier()},
      {codec->GetIdentifier() + "sW", "Decode: versionName = " + codec->GetIdentifier() + "sW"},
      {"", "Decode: versionName = "},
      {prefix + "W=", "DecodeSextets: invalid character"},
      {prefix + "W*", "DecodeSextets: invalid character"},
      {prefix + "W W", "DecodeSextets: invalid character"},
      // 24 bits without a 1: no codeword is that long.
      {prefix + "AAAA", "DecodeNext: codeword too long"},
      // 000001 ends right after a 1; 000010 after a 1 and a 0.
      {prefix + "B", "DecodeNext: version truncated"},
      {prefix + "C", "DecodeNext: version truncated"},
      // One "in" run of 7 over a list of 6 (code 000011).
      {prefix + "D", "Decode: versionName = " + prefix + "D"},
      // The whole list, then a run that starts at its end (codes 01011, 11).
      {prefix + "Xg", "Decode: versionName = " + prefix + "Xg"},
   };
   for (const Case& c : cases) {
      try {
         codec->Decode(c.text);
         ADD_FAILURE() << "accepted " << c.text;
      } catch (const Lattix::InvalidArgumentException& e) {
         EXPECT_EQ(c.message, e.GetMessage()) << c.text;
      }
   }
   // The prefix alone, and filling bits after the last codeword, name the empty set.
   EXPECT_TRUE(codec->Decode(prefix).empty());
}

TEST(VersionSetCodecTest, ConstructionLogsTheSortedList)
{
   TestVersions two({"ns.b", "ns.a"});
   OvoTest::CapturedLog log;
   Lattix::Ref<VersionSetCodec> codec = two.MakeCodec({two.Official(0), two.Internal(0), two.Official(1)});
   EXPECT_NE(std::string::npos, log.Text().find("): [ns.a|ns/2, ns.b|ns/1, ns.b|internalns/1]")) << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("VersionSetCodec(")) << log.Text();
}

TEST(VersionSetCodecDeathTest, EncodingAnUnknownVersionIsFatal)
{
   TestVersions six(SIX);
   Lattix::Ref<VersionSetCodec> codec = six.MakeCodec({six.Official(0), six.Official(1)});
   OVO_EXPECT_PANIC(codec->Encode({six.Official(0), six.Official(3), six.Internal(0)}),
                    "Encode: Version\\([0-9a-f]+\\) ns.c ns/4 is not known(.|\n)*"
                    "Encode: Version\\([0-9a-f]+\\) ns.f internalns/1 is not known(.|\n)*ASSERT");
}

// With feature-state filtering on, the namespace map gives every namespace a
// codec over its releases and their twins, and version URIs naming one of its
// texts resolve to composite versions.
bool NamespaceCodecsResolveComposites()
{
   TypeOpsTest::StartTypeSystemWithFiltering();
   Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->FindByPackageName("typestest");
   Plexo::VersionMap* versions = Plexo::VersionMap::GetInstance();
   Version* oldRelease = versions->GetVersion(PlexoTest::ZEB_OLD);
   Version* newRelease = versions->GetVersion(PlexoTest::ZEB_NEW);
   std::vector<Version*> list;
   for (const auto& version : entry->codec->GetVersions()) {
      list.push_back(version.Get());
   }
   std::vector<Version*> expected = {oldRelease, oldRelease->GetInternalVersion(), newRelease,
                                     newRelease->GetInternalVersion()};
   if (list != expected) {
      return false;
   }
   std::string text = entry->codec->Encode({newRelease->GetInternalVersion(), oldRelease});
   Plexo::CompositeVersion::Resolver* resolver = Plexo::CompositeVersion::Resolver::GetInstance();
   Lattix::Ref<Plexo::CompositeVersion> composite = resolver->ResolveUri("urn:zeb25/" + text);
   if (!composite || composite->GetWireId() != text || !composite->IsCompatible(newRelease) ||
       resolver->ResolveUri("urn:zeb25/" + text) != composite) {
      return false;
   }
   // Another codec's text, and a text of this one that does not decode, name nothing.
   return !resolver->ResolveUri("urn:zeb25/c0000rW") &&
          !resolver->ResolveUri("urn:zeb25/" + entry->codec->GetPrefix() + "=");
}

TEST(VersionSetCodecDeathTest, NamespaceCodecsResolveCompositeVersions)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   EXPECT_EXIT(std::exit(NamespaceCodecsResolveComposites() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

} // namespace

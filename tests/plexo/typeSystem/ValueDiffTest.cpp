/*
 * Tests equality and diffing of values on small hand-built objects: AnyEquals gives a yes or no,
 * while DiffValues, DiffProperty and DiffManagedProperty sort the paths of changes into added,
 * removed and modified. The fixture's helpers build the objects, and Diff runs one comparison
 * under the path p into an empty result. Since the expected values are paths, a check covers both
 * the list a change lands in and the way the element is named. The comparisons take raw pointers,
 * so the Ref variables must stay alive around them.
 */
#include "plexo/typeSystem/ValueDiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/plexo/schema/SchemaTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

using Plexo::Any;
using Plexo::PropertyChanges;
using TypeOpsTest::TestArray;
using TypeOpsTest::TestObject;

using Paths = std::vector<std::string>;

// Sorts a copy, so that a check does not depend on the order in which changes were reported. The
// link array test goes without it, because there the order is part of the result.
Paths Sorted(const std::deque<std::string>& paths)
{
   Paths sorted(paths.begin(), paths.end());
   std::sort(sorted.begin(), sorted.end());
   return sorted;
}

class ValueDiffTest : public ::testing::Test {
protected:
   void SetUp() override { TypeOpsTest::EnsureTypeSystem(); }

   // Also works for DERIVED, which gets key and value from its base. A type passed as id must have
   // both of these fields.
   static Lattix::Ref<TestObject> Keyed(const std::string& key, int32_t value, TypeOpsTest::TestTypeId id = TypeOpsTest::KEYED)
   {
      Lattix::Ref<TestObject> object = TestObject::Make(id);
      object->SetString("key", key);
      object->SetInt("value", value);
      return object;
   }

   static Lattix::Ref<TestObject> IntKeyed(int32_t key)
   {
      Lattix::Ref<TestObject> object = TestObject::Make(TypeOpsTest::INT_KEYED);
      object->SetInt("key", key);
      return object;
   }

   static Lattix::Ref<TestObject> Child(bool flag)
   {
      Lattix::Ref<TestObject> object = TestObject::Make(TypeOpsTest::CHILD);
      object->SetBool("flag", flag);
      return object;
   }

   // In these tests flag 1 goes with arrays, 2 with optional values, 3 with both, and 0x20 is
   // added for links.
   static PropertyChanges Diff(const Any* oldValue, const Any* newValue, int32_t flags)
   {
      PropertyChanges changes;
      Plexo::DiffValues(oldValue, newValue, "p", flags, changes);
      return changes;
   }
};

TEST_F(ValueDiffTest, AnyEqualsTable)
{
   Lattix::Ref<TestObject> a = Keyed("a", 1);
   // A separate object with the same contents, so the equal rows below show comparison by value
   // and not by address.
   Lattix::Ref<TestObject> sameAsA = Keyed("a", 1);
   Lattix::Ref<TestObject> otherValue = Keyed("a", 2);
   Lattix::Ref<TestObject> derived = Keyed("a", 1, TypeOpsTest::DERIVED);
   Lattix::Ref<TestArray> empty = TestArray::Make(TypeOpsTest::KEYED);
   Lattix::Ref<TestArray> ab = TestArray::Make(TypeOpsTest::KEYED, {a.Get(), otherValue.Get()});
   Lattix::Ref<TestArray> ba = TestArray::Make(TypeOpsTest::KEYED, {otherValue.Get(), a.Get()});
   Lattix::Ref<TestArray> abCopy = TestArray::Make(TypeOpsTest::KEYED, {sameAsA.Get(), otherValue.Get()});
   Lattix::Ref<Any> strings(Plexo::Array<std::string>::FromList({"x", "y"}));
   Lattix::Ref<Any> sameStrings(Plexo::Array<std::string>::FromList({"x", "y"}));
   Lattix::Ref<Any> emptyStrings(Plexo::Array<std::string>::Create());

   struct Case {
      const char* name;
      const Any* a;
      const Any* b;
      int32_t flags;
      bool partial;
      bool equal;
   };
   // With flag 1, null and an empty array are equal in both directions, whatever the element type.
   // With flag 2 and partial, the sides are not alike: a missing second value is accepted, a
   // missing first one is not, and without partial neither rule applies. The derived object has
   // the same key and value as a but is unequal because of its type.
   const Case cases[] = {
      {"both null", nullptr, nullptr, 0, false, true},
      {"both null, array, partial", nullptr, nullptr, 3, true, true},
      {"value against null", a.Get(), nullptr, 0, false, false},
      {"empty array against null", empty.Get(), nullptr, 1, false, true},
      {"null against empty array", nullptr, empty.Get(), 1, false, true},
      {"null against empty string array", nullptr, emptyStrings.Get(), 1, false, true},
      {"non-empty array against null", ab.Get(), nullptr, 1, false, false},
      {"partial optional, other unset", a.Get(), nullptr, 2, true, true},
      {"partial optional, this unset", nullptr, a.Get(), 2, true, false},
      {"optional without partial", a.Get(), nullptr, 2, false, false},
      {"equal fields", a.Get(), sameAsA.Get(), 0, false, true},
      {"different field", a.Get(), otherValue.Get(), 0, false, false},
      {"derived type", a.Get(), derived.Get(), 0, false, false},
      {"same elements", ab.Get(), abCopy.Get(), 1, false, true},
      {"order matters", ab.Get(), ba.Get(), 1, false, false},
      {"string arrays", strings.Get(), sameStrings.Get(), 1, false, true},
      {"string arrays differ", strings.Get(), emptyStrings.Get(), 1, false, false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.equal, Plexo::AnyEquals(c.a, c.b, c.flags, c.partial)) << c.name;
   }
}

TEST_F(ValueDiffTest, NonCollectionWhereArrayExpectedThrows)
{
   Lattix::Ref<TestObject> a = Keyed("a", 1);
   // With flag 1, a value facing null has to be a collection, because an empty one would count as
   // equal to null. A single object raises the mismatch instead of just comparing unequal.
   EXPECT_THROW(Plexo::AnyEquals(a.Get(), nullptr, 1, false), Lattix::TypeMismatchException);
}

TEST_F(ValueDiffTest, KeyedArrayDiff)
{
   Lattix::Ref<TestObject> a = Keyed("a", 1);
   Lattix::Ref<TestObject> oldB = Keyed("b", 2);
   Lattix::Ref<TestObject> newB = Keyed("b", 3);
   Lattix::Ref<TestObject> c = Keyed("c", 4);
   Lattix::Ref<TestArray> oldArray = TestArray::Make(TypeOpsTest::KEYED, {a.Get(), oldB.Get()});
   Lattix::Ref<TestArray> newArray = TestArray::Make(TypeOpsTest::KEYED, {newB.Get(), c.Get()});

   // Elements are matched by key, not by position. Key a is only in the old array and c only in
   // the new one. Key b is in both with 2 becoming 3, so the change is reported at the field, as
   // p["b"].value, and not for the whole element.
   PropertyChanges changes = Diff(oldArray.Get(), newArray.Get(), 1);
   EXPECT_EQ(Paths{"p[\"a\"]"}, Sorted(changes.removed));
   EXPECT_EQ(Paths{"p[\"c\"]"}, Sorted(changes.added));
   EXPECT_EQ(Paths{"p[\"b\"].value"}, Sorted(changes.modified));

   // Reordering keyed elements is no change.
   Lattix::Ref<TestArray> reordered = TestArray::Make(TypeOpsTest::KEYED, {oldB.Get(), a.Get()});
   PropertyChanges none = Diff(oldArray.Get(), reordered.Get(), 1);
   EXPECT_TRUE(none.added.empty() && none.removed.empty() && none.modified.empty());
}

TEST_F(ValueDiffTest, ElementSelectors)
{
   Lattix::Ref<TestObject> five = IntKeyed(5);
   // The key holds a quote and a backslash, the two characters that must come out with a backslash
   // in front of them.
   Lattix::Ref<TestObject> quoted = Keyed("a\"b\\c", 1);
   Lattix::Ref<Plexo::MoRef> reference = Plexo::MoRef::Create(TypeOpsTest::GetHostType(), "host-7");
   Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> references(Plexo::DataArray<Plexo::MoRef>::Create());
   references->Append(reference.Get());

   struct Case {
      Lattix::Ref<Any> array;
      const char* removed;
   };
   // The key decides the form of the selector: an integer stands bare, a string is quoted and
   // escaped, and a reference is named by its quoted id.
   const Case cases[] = {
      {TestArray::Make(TypeOpsTest::INT_KEYED, {five.Get()}), "p[5]"},
      {TestArray::Make(TypeOpsTest::KEYED, {quoted.Get()}), "p[\"a\\\"b\\\\c\"]"},
      {references, "p[\"host-7\"]"},
   };
   for (const Case& c : cases) {
      // Against null, the single element of each array counts as removed, so the removed list
      // holds exactly the selector under test.
      PropertyChanges changes = Diff(c.array.Get(), nullptr, 1);
      EXPECT_EQ(Paths{c.removed}, Sorted(changes.removed));
      EXPECT_TRUE(changes.added.empty() && changes.modified.empty());
   }
}

TEST_F(ValueDiffTest, ArrayWithoutKeyComparesWhole)
{
   Lattix::Ref<TestObject> on = Child(true);
   Lattix::Ref<TestObject> off = Child(false);
   Lattix::Ref<TestArray> first = TestArray::Make(TypeOpsTest::CHILD, {on.Get()});
   Lattix::Ref<TestArray> second = TestArray::Make(TypeOpsTest::CHILD, {off.Get()});
   Lattix::Ref<TestArray> longer = TestArray::Make(TypeOpsTest::CHILD, {on.Get(), on.Get()});

   // Child has no key field, so its elements cannot be paired up. A changed element and a changed
   // length both come out as one modification of p itself, without a selector.
   EXPECT_EQ(Paths{"p"}, Sorted(Diff(first.Get(), second.Get(), 1).modified));
   EXPECT_EQ(Paths{"p"}, Sorted(Diff(first.Get(), longer.Get(), 1).modified));
   // The second array is a different object with the same element, so it must compare equal. The
   // temporary Ref lives until the end of the full expression, which keeps its raw pointer valid
   // during Diff.
   EXPECT_TRUE(Diff(first.Get(), TestArray::Make(TypeOpsTest::CHILD, {on.Get()}).Get(), 1).modified.empty());
}

TEST_F(ValueDiffTest, LinkArrayDiffSortsAndMerges)
{
   Lattix::Ref<Any> oldLinks(Plexo::Array<std::string>::FromList({"y", "x", "y"}));
   Lattix::Ref<Any> newLinks(Plexo::Array<std::string>::FromList({"z", "y"}));
   // Sorted, the old links are x, y, y and the new ones y, z. Only x is missing from the new list
   // and only z from the old one. The second y in the old list does not count as a removal.
   PropertyChanges changes = Diff(oldLinks.Get(), newLinks.Get(), 1 | 0x20);
   EXPECT_EQ(Paths{"p[\"x\"]"}, Paths(changes.removed.begin(), changes.removed.end()));
   EXPECT_EQ(Paths{"p[\"z\"]"}, Paths(changes.added.begin(), changes.added.end()));
   EXPECT_TRUE(changes.modified.empty());

   // A null old value acts as an empty list, so both links are additions. They were given as z, y
   // and are expected as y, z, which shows that the diff itself sorts them.
   PropertyChanges fromNothing = Diff(nullptr, newLinks.Get(), 1 | 0x20);
   EXPECT_EQ((Paths{"p[\"y\"]", "p[\"z\"]"}), Paths(fromNothing.added.begin(), fromNothing.added.end()));
}

TEST_F(ValueDiffTest, FieldsDiffUnderTheirPaths)
{
   Lattix::Ref<TestObject> oldHolder = TestObject::Make(TypeOpsTest::HOLDER);
   Lattix::Ref<TestObject> newHolder = TestObject::Make(TypeOpsTest::HOLDER);
   Lattix::Ref<TestObject> a = Keyed("a", 1);
   // Only the old holder has items and only the new one has links, so a single call has to produce
   // one removal and one addition from different fields.
   oldHolder->SetObject("items", TestArray::Make(TypeOpsTest::KEYED, {a.Get()}).Get());
   newHolder->SetObject("links", Plexo::Array<std::string>::FromList({"k"}));

   PropertyChanges changes;
   // The path is built from both parts: host and .holder join to host.holder, and the field name
   // and element selector follow.
   Plexo::DiffProperty(oldHolder.Get(), newHolder.Get(), "host", ".holder", 0, changes);
   EXPECT_EQ(Paths{"host.holder.items[\"a\"]"}, Sorted(changes.removed));
   EXPECT_EQ(Paths{"host.holder.links[\"k\"]"}, Sorted(changes.added));

   PropertyChanges same;
   Plexo::DiffProperty(oldHolder.Get(), oldHolder.Get(), "host", ".holder", 0, same);
   EXPECT_TRUE(same.added.empty() && same.removed.empty() && same.modified.empty());
}

// A generated class names its reference-array elements by id under the field's path.
TEST_F(ValueDiffTest, GeneratedReferenceArrayElementsUnderTheFieldPath)
{
   auto* widget = Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::TypeMap::GetType("plexotest.Widget"));
   // Builds a new holder per call and appends straight to the list that GetWidgets returns, so the
   // references end up inside the holder.
   auto holder = [widget](std::vector<const char*> ids) {
      Lattix::Ref<SchemaTest::Holder> value(SchemaTest::Holder::Create());
      for (const char* id : ids) {
         value->GetWidgets()->Append(Plexo::MoRef::Create(widget, id).Get());
      }
      return value;
   };
   Lattix::Ref<SchemaTest::Holder> before = holder({"w-1", "w-2"});
   Lattix::Ref<SchemaTest::Holder> after = holder({"w-2", "w-3"});
   PropertyChanges changes;
   // Reference w-2 is in both holders and must appear in no list, although its position differs:
   // second before, first after.
   before->DiffProperties(after.Get(), "h", changes);
   EXPECT_EQ(Paths{"h.widgets[\"w-3\"]"}, Sorted(changes.added));
   EXPECT_EQ(Paths{"h.widgets[\"w-1\"]"}, Sorted(changes.removed));
   EXPECT_TRUE(changes.modified.empty()) << ::testing::PrintToString(Sorted(changes.modified));
}

TEST_F(ValueDiffTest, DuplicateKeysLogAndLaterElementWins)
{
   Lattix::SetStaticInitCompleted();
   Lattix::Ref<TestObject> first = Keyed("a", 1);
   // Has the same key as first, so the two compete for one entry when the old array is indexed.
   // The later value 2 equals the one in current, so nothing changes; had the value 1 been kept,
   // p["a"].value would be reported as modified.
   Lattix::Ref<TestObject> second = Keyed("a", 2);
   Lattix::Ref<TestObject> current = Keyed("a", 2);
   Lattix::Ref<TestArray> oldArray = TestArray::Make(TypeOpsTest::KEYED, {first.Get(), second.Get()});
   Lattix::Ref<TestArray> newArray = TestArray::Make(TypeOpsTest::KEYED, {current.Get()});

   // The capture has to exist before Diff runs, as the messages are logged during the comparison.
   OvoTest::CapturedLog log;
   PropertyChanges changes = Diff(oldArray.Get(), newArray.Get(), 1);
   EXPECT_TRUE(changes.added.empty() && changes.removed.empty() && changes.modified.empty());
   // The size of 1 shows that the duplicate took over the existing entry and did not add a second
   // one.
   EXPECT_NE(std::string::npos, log.Text().find("Duplicate in old map. Key: a, map-size: 1"));
   EXPECT_NE(std::string::npos, log.Text().find("Values for the duplicate keys at 'p': Current: "));
}

TEST_F(ValueDiffTest, ManagedPropertyDiff)
{
   Plexo::ManagedPropertyImpl* items = TypeOpsTest::GetHostType()->FindProperty("items");
   Plexo::ManagedPropertyImpl* keyed = TypeOpsTest::GetHostType()->FindProperty("keyed");
   ASSERT_NE(nullptr, items);
   ASSERT_NE(nullptr, keyed);
   Lattix::Ref<TestObject> a = Keyed("a", 1);
   Lattix::Ref<TestObject> b = Keyed("b", 1);
   Lattix::Ref<TestObject> derived = Keyed("a", 1, TypeOpsTest::DERIVED);
   Lattix::Ref<TestArray> oldItems = TestArray::Make(TypeOpsTest::KEYED, {a.Get()});
   Lattix::Ref<TestArray> newItems = TestArray::Make(TypeOpsTest::KEYED, {b.Get()});

   // The lists start with an entry on purpose: the first call finds no change and must still leave
   // them empty, which shows that DiffManagedProperty clears its outputs. The later calls can
   // therefore reuse the same lists.
   std::deque<std::string> added{"stale"};
   std::deque<std::string> removed{"stale"};
   std::deque<std::string> modified{"stale"};
   Plexo::DiffManagedProperty(items, oldItems.Get(), oldItems.Get(), added, removed, modified);
   EXPECT_TRUE(added.empty() && removed.empty() && modified.empty());

   // With no old value, the property is reported as modified as a whole. DiffValues differs here:
   // given null, it lists the single elements, as the link array test shows.
   Plexo::DiffManagedProperty(items, nullptr, newItems.Get(), added, removed, modified);
   EXPECT_EQ(Paths{"items"}, Sorted(modified));
   EXPECT_TRUE(added.empty() && removed.empty());

   // With arrays on both sides, the diff goes down to the elements and uses the same selectors as
   // DiffValues, under the property's name.
   Plexo::DiffManagedProperty(items, oldItems.Get(), newItems.Get(), added, removed, modified);
   EXPECT_EQ(Paths{"items[\"a\"]"}, Sorted(removed));
   EXPECT_EQ(Paths{"items[\"b\"]"}, Sorted(added));

   // Two types that both derive from the property's type: changed as a whole.
   Plexo::DiffManagedProperty(keyed, a.Get(), derived.Get(), added, removed, modified);
   EXPECT_EQ(Paths{"keyed"}, Sorted(modified));
}

TEST_F(ValueDiffTest, ManagedPropertyTypeMismatch)
{
   Plexo::ManagedPropertyImpl* keyed = TypeOpsTest::GetHostType()->FindProperty("keyed");
   Plexo::ManagedPropertyImpl* parent = TypeOpsTest::GetHostType()->FindProperty("parent");
   Lattix::Ref<TestObject> a = Keyed("a", 1);
   Lattix::Ref<TestObject> child = Child(true);
   Lattix::Ref<Plexo::MoRef> reference = Plexo::MoRef::Create(TypeOpsTest::GetHostType(), "host-8");

   struct Case {
      Plexo::ManagedPropertyImpl* property;
      const Any* oldValue;
      const Any* newValue;
      const char* message;
   };
   // The message names the type of the value that does not fit, whichever side it is on. The
   // property keyed rejects a Child as old or new value, and parent, which takes references,
   // rejects both kinds of data object.
   const Case cases[] = {
      {keyed, a.Get(), child.Get(), "typeops.Child"},
      {keyed, child.Get(), a.Get(), "typeops.Child"},
      {parent, a.Get(), reference.Get(), "typeops.Keyed"},
      {parent, reference.Get(), child.Get(), "typeops.Child"},
   };
   for (const Case& c : cases) {
      std::deque<std::string> added;
      std::deque<std::string> removed;
      std::deque<std::string> modified;
      try {
         Plexo::DiffManagedProperty(c.property, c.oldValue, c.newValue, added, removed, modified);
         // Reached only if the call returns without throwing; otherwise a missing exception would
         // go unnoticed.
         ADD_FAILURE() << c.message;
      } catch (const Lattix::TypeMismatchException& exception) {
         EXPECT_STREQ(c.message, exception.what());
      }
      // Checked after the exception too: a rejected pair must not leave half a result in the
      // lists.
      EXPECT_TRUE(added.empty() && removed.empty() && modified.empty());
   }
}

TEST_F(ValueDiffTest, DataArrayCopyOwnsClones)
{
   Lattix::Ref<TestObject> a = Keyed("a", 1);
   // The null element is there to show that copying keeps it in place and does not try to clone
   // it.
   Lattix::Ref<TestArray> source = TestArray::Make(TypeOpsTest::KEYED, {a.Get(), nullptr});
   Lattix::Ref<Any> copy(source->Clone());
   const TestArray* copied = dynamic_cast<const TestArray*>(copy.Get());
   ASSERT_NE(nullptr, copied);
   ASSERT_EQ(2, copied->GetLength());
   // A different address shows that the element was cloned. The change to 9 through the copy then
   // must not reach the source, which is compared with a newly built equal object.
   EXPECT_NE(a.Get(), copied->GetElement(0));
   EXPECT_EQ(nullptr, copied->GetElement(1));
   static_cast<TestObject*>(copied->GetElement(0))->SetInt("value", 9);
   EXPECT_TRUE(Plexo::AnyEquals(a.Get(), Keyed("a", 1).Get(), 0, false));
   // Cloning an empty array must give an object: the comparison with null has to be false, which
   // equals 0. The temporary Ref holds the clone while it is checked.
   EXPECT_EQ(0, Lattix::Ref<Any>(TestArray::Make(TypeOpsTest::KEYED)->Clone()).Get() == nullptr);
}

TEST_F(ValueDiffTest, BaseDataObjectEquality)
{
   Lattix::Ref<TestObject> a = Keyed("a", 1);
   Lattix::Ref<TestObject> b = Keyed("b", 2);
   Lattix::Ref<TestObject> child = Child(true);
   const Plexo::DataObject* base = a.Get();
   // The qualified name bypasses the override and runs the base class version, which goes by type:
   // a and b differ in key and value and are still equal here. Null and an object of another type
   // are not. The virtual call on a further down does compare the fields and finds the difference.
   EXPECT_TRUE(base->DataObject::Equals(b.Get(), false));
   EXPECT_TRUE(base->DataObject::Equals(a.Get(), false));
   EXPECT_FALSE(base->DataObject::Equals(nullptr, false));
   EXPECT_FALSE(base->DataObject::Equals(child.Get(), false));
   EXPECT_FALSE(a->Equals(b.Get(), false));
   // Compares addresses, so the base must be the very type object registered for KEYED and not
   // just one with the same name.
   EXPECT_EQ(TypeOpsTest::GetTestType(TypeOpsTest::KEYED), TypeOpsTest::GetTestType(TypeOpsTest::DERIVED)->GetBaseType());
}

} // namespace

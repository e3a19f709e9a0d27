/*
 * Checks the order and content of the events that Plexo::Serialize and Plexo::SerializeNamed send
 * to a visitor. A recording visitor turns each callback into one line of text, so a test builds a
 * value, walks it with chosen flags or a chosen version, and compares strings. Some tests look at
 * the whole event list, others filter it down to one field. Arrays, root and named values,
 * versions, unset required values, faults, bad enumeration elements and mismatched types are
 * covered. The last test walks a chain of thousands of nested objects on a thread with a small
 * stack.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/plexo/schema/SchemaTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Plexo::FieldContext;

// Writes every event as one line: the operation, the field name ("-" for
// none, "root" for a null context), the index and the value.
class RecordingVisitor : public Plexo::SerializationVisitor {
public:
   // The version given here is what BeginSerialize hands back to the walk, and it decides which
   // properties are written. With null, properties of later versions are written too.
   explicit RecordingVisitor(Plexo::Version* version = nullptr) : version_(version) {}

   // Lines stand in call order. Tests index the list directly, so an event added at the front or
   // the end shifts positions such as events[1].
   std::vector<std::string> events;

   Plexo::Version* BeginSerialize(const FieldContext* c, const Plexo::Any*) override
   {
      Add("BeginSerialize", c);
      return version_;
   }
   void EndSerialize(const FieldContext* c) override { Add("EndSerialize", c); }
   void BeginDataObject(const FieldContext* c, const Plexo::Any* o) override
   {
      Add("BeginDataObject", c, o->GetType()->GetName());
   }
   void EndDataObject(const FieldContext* c) override { Add("EndDataObject", c); }
   void BeginArray(const FieldContext* c, const Plexo::Any* a) override
   {
      // The array pointer can be null: an unset required array is still begun and ended, and is
      // recorded as "= null" in place of a type name.
      Add("BeginArray", c, a == nullptr ? "null" : a->GetType()->GetName());
   }
   void EndArray(const FieldContext* c) override { Add("EndArray", c); }
   void BeginFault(const FieldContext* c, const Plexo::MethodFault* f) override
   {
      Add("BeginFault", c, f->GetType()->GetName());
   }
   void EndFault(const FieldContext* c) override { Add("EndFault", c); }
   void SerializeBool(const FieldContext* c, bool v) override { Add("Bool", c, v ? "true" : "false"); }
   // std::to_string has no overload for int8_t, so the value is promoted to int and is recorded as
   // a number, not as a character.
   void SerializeByte(const FieldContext* c, int8_t v) override { Add("Byte", c, std::to_string(v)); }
   void SerializeShort(const FieldContext* c, int16_t v) override { Add("Short", c, std::to_string(v)); }
   void SerializeInt(const FieldContext* c, int32_t v) override { Add("Int", c, std::to_string(v)); }
   void SerializeLong(const FieldContext* c, int64_t v) override { Add("Long", c, std::to_string(v)); }
   void SerializeFloat(const FieldContext* c, float v) override { Add("Float", c, std::to_string(v)); }
   void SerializeDouble(const FieldContext* c, double v) override { Add("Double", c, std::to_string(v)); }
   void SerializeString(const FieldContext* c, const std::string& v) override { Add("String", c, v); }
   // Only the call is recorded, not the value, so two different date-times give equal lines.
   void SerializeDateTime(const FieldContext* c, const Lattix::System::DateTime&) override { Add("DateTime", c); }
   void SerializeUri(const FieldContext* c, const std::string& v) override { Add("Uri", c, v); }
   void SerializeBinary(const FieldContext* c, const Plexo::Binary& v) override
   {
      // The size stands for the content: binary values of equal length give equal lines.
      Add("Binary", c, std::to_string(v.size()));
   }
   void SerializeMoRef(const FieldContext* c, const Plexo::MoRef*) override { Add("MoRef", c); }
   void SerializeLink(const FieldContext* c, const std::string& v) override { Add("Link", c, v); }
   void SerializeEnum(const FieldContext* c, const Plexo::EnumType*, const std::string& v) override
   {
      Add("Enum", c, v);
   }
   void SerializePropertyPath(const FieldContext* c, const std::string& v) override { Add("Path", c, v); }
   void SerializeTypeName(const FieldContext* c, const std::string& v) override { Add("TypeName", c, v); }
   void SerializeMethodName(const FieldContext* c, const std::string& v) override { Add("MethodName", c, v); }
   void SerializeUnset(const FieldContext* c) override { Add("Unset", c); }

private:
   // Builds one line from left to right. Field "ids", index 0 and value "1" under "Int" give "Int
   // ids 0 = 1"; a value that is not an array element carries index -1, and a null context gives
   // "Int root = 1".
   void Add(const char* operation, const FieldContext* c, const std::string& value = "")
   {
      std::string line = operation;
      if (c == nullptr) {
         line += " root";
      } else {
         // The spaces on both sides of the name are needed: EventsOf searches for the name between
         // two spaces.
         line += " " + (c->field != nullptr ? c->field->GetName() : std::string("-")) + " " + std::to_string(c->index);
      }
      // An empty value drops the " = " part, so an empty string is recorded just like an operation
      // that has no value.
      if (!value.empty()) {
         line += " = " + value;
      }
      events.push_back(line);
   }

   // A plain pointer that takes no reference. The versions used here come from the VersionMap.
   Plexo::Version* version_;
};

class SerializeVisitorTest : public ::testing::Test {
protected:
   // Runs once before the first test of the suite, because the tests look up types by name and
   // create schema instances.
   static void SetUpTestSuite() { SchemaTest::StartSchemaTypeSystem(); }

   static Plexo::Version* Version(const char* name) { return Plexo::VersionMap::GetInstance()->GetVersion(name); }
};

// Only the events of one property, from its first event on.
std::vector<std::string> EventsOf(const std::vector<std::string>& events, const std::string& field)
{
   std::vector<std::string> out;
   for (const std::string& event : events) {
      // The surrounding spaces make this a match on the whole name: " color " is not found in
      // "Enum colors 0 = BLUE". Fields of nested objects are matched too, so a name used in two
      // array items comes back twice.
      if (event.find(" " + field + " ") != std::string::npos) {
         out.push_back(event);
      }
   }
   return out;
}

// One walk over one Holder serves all the cases: the frame around the root is checked by position,
// then each field's events are filtered out and compared as a whole, which also catches extra
// events.
TEST_F(SerializeVisitorTest, EventSequences)
{
   Lattix::Ref<SchemaTest::Holder> holder(SchemaTest::Holder::Create());
   holder->SetAnything(Plexo::BoxValue<int32_t>(5).Get());
   holder->GetIds()->Append(1);
   holder->GetIds()->Append(2);
   Lattix::Ref<SchemaTest::Scalars> item(SchemaTest::Scalars::Create());
   item->SetCount(9);
   holder->GetItems()->Append(item.Get());
   // The clone carries the same count of 9, so the two items give two equal "Int count -1 = 9"
   // events.
   holder->GetItems()->Append(static_cast<SchemaTest::Scalars*>(item->Clone()));
   holder->GetColors()->Append(SchemaTest::Holder::Color::BLUE);

   RecordingVisitor visitor;
   Plexo::Serialize(holder.Get(), &visitor, 0);
   const std::vector<std::string>& e = visitor.events;
   // Stops the test before the fixed positions below are read from a list that is too short.
   ASSERT_GE(e.size(), 4u);
   EXPECT_EQ("BeginSerialize root", e.front());
   EXPECT_EQ("BeginDataObject root = plexotest.Holder", e[1]);
   // The box gets no event of its own: its int goes out under the name of the field that holds it.
   // The position also fixes this field as the first one written.
   EXPECT_EQ("Int anything -1 = 5", e[2]) << "an Any is written as its boxed value";
   EXPECT_EQ("EndSerialize root", e.back());

   struct Case {
      const char* field;
      std::vector<std::string> expected;
   };
   // An array is begun and ended at index -1 and its elements count from 0. Fields inside an item
   // are back at -1, since they are not elements themselves. The names array was never set and
   // gives a single Unset, unlike the required ids array in UnsetRequiredValues. The fields count,
   // color and maybe belong to the two items, hence their doubled events.
   const Case cases[] = {
      {"ids", {"BeginArray ids -1 = int[]", "Int ids 0 = 1", "Int ids 1 = 2", "EndArray ids -1"}},
      {"names", {"Unset names -1"}},
      {"colors", {"BeginArray colors -1 = plexotest.Holder.Color[]", "Enum colors 0 = BLUE", "EndArray colors -1"}},
      {"items", {"BeginArray items -1 = plexotest.Scalars[]", "BeginDataObject items 0 = plexotest.Scalars",
                 "EndDataObject items 0", "BeginDataObject items 1 = plexotest.Scalars", "EndDataObject items 1",
                 "EndArray items -1"}},
      {"count", {"Int count -1 = 9", "Int count -1 = 9"}},
      {"color", {"Enum color -1 = red", "Enum color -1 = red"}},
      {"maybe", {"Unset maybe -1", "Unset maybe -1"}},
      {"scalars", {"Unset scalars -1"}},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, EventsOf(e, c.field)) << c.field;
   }
}

// A null root and a null named value are treated differently: the first sends no event at all, not
// even BeginSerialize, while the second is framed by begin and end events with an Unset between
// them.
TEST_F(SerializeVisitorTest, RootAndNamedValues)
{
   RecordingVisitor none;
   Plexo::Serialize(nullptr, &none, 0);
   EXPECT_TRUE(none.events.empty());

   const Plexo::DataField* optional = SchemaTest::DataType("plexotest.Holder")->FindProperty("scalars");
   RecordingVisitor named;
   // The field itself is the context of the frame, so the begin and end lines carry its name
   // instead of "root".
   Plexo::SerializeNamed(optional, nullptr, &named, 0);
   EXPECT_EQ((std::vector<std::string>{"BeginSerialize scalars -1", "Unset scalars -1", "EndSerialize scalars -1"}),
             named.events);

   // An array can be the root as well. Being empty, it gives its begin and end events and nothing
   // between them.
   Lattix::Ref<Plexo::Array<std::string>> root(Plexo::Array<std::string>::Create());
   RecordingVisitor array;
   Plexo::Serialize(root.Get(), &array, 0);
   EXPECT_EQ((std::vector<std::string>{"BeginSerialize root", "BeginArray root = string[]", "EndArray root",
                                       "EndSerialize root"}),
             array.events);
}

// The same object is walked under no version, version2 and version1. The fields later and extra
// must vanish together under version1, while label is written in all three cases.
TEST_F(SerializeVisitorTest, PropertiesOfALaterVersionAreSkipped)
{
   Lattix::Ref<Plexo::Any> child = SchemaTest::NewInstance("plexotest.GenericChild");
   struct Case {
      const char* version;
      const char* begun;
      bool hasLater;
   };
   const Case cases[] = {
      {nullptr, "plexotest.GenericChild", true},
      {"plexotest.version.version2", "plexotest.GenericChild", true},
      // The type is unknown to version1, its base is not: it is still begun.
      {"plexotest.version.version1", "plexotest.GenericChild", false},
   };
   for (const Case& c : cases) {
      // Without a version name the visitor gets a null version, and nothing is looked up in the
      // map.
      RecordingVisitor visitor(c.version != nullptr ? Version(c.version) : nullptr);
      // The instance is fresh and has no property set here. The lenient flag turns a required
      // value that is missing into an Unset event, where flags 0 would throw.
      Plexo::Serialize(child.Get(), &visitor, Plexo::SERIALIZE_LENIENT);
      EXPECT_EQ(std::string("BeginDataObject root = ") + c.begun, visitor.events[1]);
      EXPECT_EQ(c.hasLater, !EventsOf(visitor.events, "later").empty()) << (c.version ? c.version : "none");
      EXPECT_EQ(c.hasLater, !EventsOf(visitor.events, "extra").empty()) << (c.version ? c.version : "none");
      EXPECT_FALSE(EventsOf(visitor.events, "label").empty());
   }
}

TEST_F(SerializeVisitorTest, UnsetRequiredValues)
{
   // Flags 0 is what persistence uses: an empty required array goes out as
   // empty, a required value that is really unset is refused, not fatal.
   Lattix::Ref<SchemaTest::Holder> holder(SchemaTest::Holder::Create());
   RecordingVisitor strict;
   // The missing value is the one in anything: the next step sets only that field, and the same
   // walk with the same flags then succeeds.
   EXPECT_THROW(Plexo::Serialize(holder.Get(), &strict, 0), Lattix::NotInitializedException);

   holder->SetAnything(Plexo::BoxValue<bool>(true).Get());
   RecordingVisitor written;
   Plexo::Serialize(holder.Get(), &written, 0);
   // The ids array was not touched, so the visitor is handed a null array between the begin and
   // end events, not an Unset.
   EXPECT_EQ((std::vector<std::string>{"BeginArray ids -1 = null", "EndArray ids -1"}), EventsOf(written.events, "ids"));

   // A second Holder is needed because the first one now has its required value.
   Lattix::Ref<SchemaTest::Holder> empty(SchemaTest::Holder::Create());
   RecordingVisitor lenient;
   Plexo::Serialize(empty.Get(), &lenient, Plexo::SERIALIZE_LENIENT);
   EXPECT_EQ((std::vector<std::string>{"Unset anything -1"}), EventsOf(lenient.events, "anything"));
}

// Bit 1 of the flags alone decides whether the message is written; bit 2 must make no difference
// to it.
TEST_F(SerializeVisitorTest, FaultsEndWithTheirMessageOnRequest)
{
   Lattix::Ref<SchemaTest::Fault::Broken> fault(SchemaTest::Fault::Broken::Create());
   fault->SetMessage("it broke");
   // The four values are all the combinations of the two lowest bits: 1 and 3 ask for the message,
   // 0 and 2 do not.
   for (int32_t flags : {0, 1, 2, 3}) {
      RecordingVisitor visitor;
      Plexo::Serialize(fault.Get(), &visitor, flags);
      const std::vector<std::string>& e = visitor.events;
      EXPECT_EQ("BeginFault root = plexotest.fault.Broken", e[1]);
      // EndSerialize is the last event, so the end of the fault is the one before it.
      EXPECT_EQ("EndFault root", e[e.size() - 2]);
      // Two booleans are compared, so the check also fails when the message is written unasked.
      // With flags 2, for example, 2 & 1 is 0 and the event before EndFault must not be the
      // message.
      EXPECT_EQ((flags & 1) != 0, e[e.size() - 3] == "String msg -1 = it broke") << flags;
   }
}

// One bad element stops the whole array: the walk throws a SystemError fault after the array was
// begun and before any element goes out.
TEST_F(SerializeVisitorTest, OutOfRangeEnumerationElementIsASystemError)
{
   Lattix::Ref<SchemaTest::Holder> holder(SchemaTest::Holder::Create());
   holder->SetAnything(Plexo::BoxValue<int32_t>(1).Get());
   holder->GetColors()->Append(SchemaTest::Holder::Color::Green);
   // The cast makes a value that no enumerator has. It sits behind a valid element, and the events
   // checked at the end show that the valid one was not written either.
   holder->GetColors()->Append(static_cast<SchemaTest::Holder::Color>(99));
   RecordingVisitor visitor;
   try {
      Plexo::Serialize(holder.Get(), &visitor, 0);
      // Reached only if Serialize returns normally, so a missing exception fails the test.
      ADD_FAILURE() << "an out-of-range element was written";
   } catch (const Plexo::Fault::SystemError::Exception& error) {
      auto* fault = static_cast<Plexo::Fault::SystemError*>(error.GetFault());
      // The reason names the enumeration type, not the offending value 99.
      EXPECT_EQ("plexotest.Holder.Color", fault->GetReason());
   }
   // The whole array is named before any element is written.
   EXPECT_EQ((std::vector<std::string>{"BeginArray colors -1 = plexotest.Holder.Color[]"}),
             EventsOf(visitor.events, "colors"));
}

// A named value must fit its field: an object of the declared type or one
// derived from it, an array whose elements are of the declared kind.
TEST_F(SerializeVisitorTest, NamedValuesThatFitTheirField)
{
   // The references' array has their common element type, not the field's.
   Lattix::Ref<Plexo::Any> widgets(Plexo::DataArray<Plexo::MoRef>::Create());
   Lattix::Ref<Plexo::Any> generics;
   // This array is made through the runtime type, which fills the reference passed in. It is
   // accepted for items, whereas the death test below shows an array of Holder being refused.
   SchemaTest::DataType("plexotest.Generic")->CreateArrayInstance(generics);
   struct Case {
      const char* field;
      Lattix::Ref<Plexo::Any> value;
   };
   const Case cases[] = {
      {"scalars", SchemaTest::NewInstance("plexotest.Scalars")},
      {"scalars", SchemaTest::NewInstance("plexotest.GenericChild")},
      {"anything", Lattix::Ref<Plexo::Any>(Plexo::BoxValue<int32_t>(1))},
      {"ids", Lattix::Ref<Plexo::Any>(Plexo::Array<int32_t>::FromList({1}))},
      {"items", generics},
      {"widgets", widgets},
   };
   for (const Case& c : cases) {
      RecordingVisitor visitor;
      Plexo::SerializeNamed(SchemaTest::DataType("plexotest.Holder")->FindProperty(c.field), c.value.Get(), &visitor,
                            Plexo::SERIALIZE_LENIENT);
      // The begin and end of the serialization make two events by themselves, so more than two
      // means that the value itself was written.
      EXPECT_LT(2u, visitor.events.size()) << c.field;
   }
}

using SerializeVisitorDeathTest = SerializeVisitorTest;

// The suite name ends in DeathTest, which googletest runs ahead of other suites, and so before the
// test here that starts a thread. The lenient flag covers missing values only: a value of the
// wrong type still panics.
TEST_F(SerializeVisitorDeathTest, NamedValueOfAnotherTypeIsABrokenInvariant)
{
   struct Case {
      const char* field;
      Lattix::Ref<Plexo::Any> value;
   };
   // Three ways to miss the field: an object of an unrelated type, an array with another primitive
   // element type, and an array of objects of another type.
   const Case cases[] = {
      {"scalars", SchemaTest::NewInstance("plexotest.Node")},
      {"ids", Lattix::Ref<Plexo::Any>(Plexo::Array<std::string>::FromList({"1"}))},
      {"items", Lattix::Ref<Plexo::Any>(SchemaTest::Holder::CreateArray())},
   };
   for (const Case& c : cases) {
      // The field is looked up outside the macro, so that only SerializeNamed can raise the
      // expected panic.
      const Plexo::DataField* field = SchemaTest::DataType("plexotest.Holder")->FindProperty(c.field);
      RecordingVisitor visitor;
      OVO_EXPECT_PANIC(Plexo::SerializeNamed(field, c.value.Get(), &visitor, Plexo::SERIALIZE_LENIENT), "ASSERT")
         << c.field;
   }
}

// Has the signature that pthread_create asks for. The argument is borrowed: the creating thread
// keeps its reference until it has joined. The number of events travels back inside the returned
// pointer, so there is nothing to free.
void* SerializeOnSmallStack(void* argument)
{
   auto* value = static_cast<Plexo::Any*>(argument);
   RecordingVisitor visitor;
   // Lenient because the innermost Holder has nothing in its required field. With flags 0 the walk
   // would throw, and an exception leaving a thread's entry function ends the program.
   Plexo::Serialize(value, &visitor, Plexo::SERIALIZE_LENIENT);
   return reinterpret_cast<void*>(visitor.events.size());
}

TEST_F(SerializeVisitorTest, DeepValuesWalkWithoutNativeRecursion)
{
   // Pool threads have 128 KB stacks; a recursive walk would overflow here.
   const int depth = 5000;
   Lattix::Ref<SchemaTest::Holder> root(SchemaTest::Holder::Create());
   SchemaTest::Holder* current = root.Get();
   // Each round hangs a new Holder into the anything field of the one before. After 5000 rounds
   // there are 5001 objects, and the last has the field unset.
   for (int i = 0; i < depth; ++i) {
      SchemaTest::Holder* next = SchemaTest::Holder::Create();
      current->SetAnything(next);
      current = next;
   }
   pthread_attr_t attributes;
   pthread_attr_init(&attributes);
   // The stack size has to be in the attributes before the thread is created; it cannot be changed
   // for a running thread.
   pthread_attr_setstacksize(&attributes, 128 * 1024);
   pthread_t thread;
   ASSERT_EQ(0, pthread_create(&thread, &attributes, SerializeOnSmallStack, root.Get()));
   void* count = nullptr;
   // The join must come before the count is read and before the chain is taken apart, since the
   // thread walks these same objects.
   pthread_join(thread, &count);
   pthread_attr_destroy(&attributes);
   // Each of the 5001 objects is begun and ended, which makes 10002 events and so more than 10000.
   EXPECT_GT(reinterpret_cast<size_t>(count), static_cast<size_t>(depth) * 2);
   // Unlink level by level: releasing the chain at once would recurse.
   std::vector<Lattix::Ref<Plexo::Any>> levels;
   for (SchemaTest::Holder* level = root.Get(); level != nullptr;) {
      // The chain was built from Holder objects only, so the static cast holds; the last level
      // yields null and ends the loop.
      auto* next = static_cast<SchemaTest::Holder*>(level->GetAnything());
      // The next level must be held here before its link is cleared below, otherwise clearing
      // would drop the last reference and release the rest of the chain at once.
      levels.emplace_back(next);
      level->SetAnything(nullptr);
      level = next;
   }
   // The links between the levels are already cut, so each pop releases a single object.
   while (!levels.empty()) {
      levels.pop_back();
   }
}

} // namespace

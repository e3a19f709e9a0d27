/*
 * Runs the Plexo deserialization walk over documents held in memory as a map from paths to text,
 * and checks the values, missing-property records and exceptions that come out. The walk calls
 * back into a reader that keeps a stack of full paths: Begin calls for objects, arrays, Any values
 * and faults push one, their End calls pop it, and scalar reads look up a path below the top.
 * Lookups also record the path they tried, so a test can tell which fields the walk never asked
 * for.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/plexo/schema/SchemaTestSupport.h"

namespace {

using Plexo::FieldContext;

// A document of "path = text" entries in the configuration layout: "_type"
// beside objects, "_length" beside arrays, elements as e[i].
class MapReader : public Plexo::DeserializationVisitor, public Lattix::ObjectImpl {
public:
   MapReader(std::map<std::string, std::string> entries, Plexo::Version* version)
      : entries_(std::move(entries)), version_(version)
   {
   }

   // Holds paths that were looked up, whether found or not, so absence from this set means the
   // walk did not ask.
   std::set<std::string> asked;

   Plexo::Type* BeginDeserialize(Plexo::Version*& version) override
   {
      version = version_;
      return TypeAt("/_type");
   }
   // Nothing to undo, since BeginDeserialize pushes no path.
   void EndDeserialize() override {}
   // The root has a null context and so an empty segment, which puts its type at "/_type". The
   // path stays pushed even when null is returned, so the matching End call must come before a
   // sibling is read.
   Plexo::DataObjectType* BeginDataObject(const FieldContext* c) override
   {
      Push(c);
      Plexo::Type* type = TypeAt(paths_.back() + "/_type");
      return type != nullptr ? Plexo::NarrowToType<Plexo::DataObjectType>(type) : nullptr;
   }
   void EndDataObject(const FieldContext*) override { paths_.pop_back(); }
   // A missing length counts as 0, so an absent array and an empty one look the same to the walk.
   // Negative and huge counts are passed on as they are.
   int32_t BeginArray(const FieldContext* c) override
   {
      Push(c);
      std::string length;
      return Find(paths_.back() + "/_length", length) ? std::stoi(length) : 0;
   }
   void EndArray(const FieldContext*) override { paths_.pop_back(); }
   Plexo::Type* BeginAny(const FieldContext* c) override
   {
      // Has to precede setting the flag, because Push consumes and clears it.
      Push(c);
      // The walk reads the held value under the same context: it sits at "_value".
      inAny_ = true;
      return TypeAt(paths_.back() + "/_type");
   }
   void EndAny(const FieldContext*) override { paths_.pop_back(); }
   Plexo::DataObjectType* BeginFault(const FieldContext* c, std::string& message) override
   {
      Plexo::DataObjectType* type = BeginDataObject(c);
      // BeginDataObject has already pushed the fault's own path, so this looks up, say,
      // "/fault/msg". Without such an entry the message keeps the value it came with.
      Find(paths_.back() + "/msg", message);
      return type;
   }
   void EndFault(const FieldContext* c) override { EndDataObject(c); }
   bool ReadBool(const FieldContext* c, bool& v) override { return Number(c, v); }
   bool ReadByte(const FieldContext* c, int8_t& v) override { return Number(c, v); }
   bool ReadShort(const FieldContext* c, int16_t& v) override { return Number(c, v); }
   bool ReadInt(const FieldContext* c, int32_t& v) override { return Number(c, v); }
   bool ReadLong(const FieldContext* c, int64_t& v) override { return Number(c, v); }
   bool ReadFloat(const FieldContext* c, float& v) override { return Number(c, v); }
   bool ReadDouble(const FieldContext* c, double& v) override { return Number(c, v); }
   bool ReadString(const FieldContext* c, std::string& v) override { return Find(ValuePath(c), v); }
   bool ReadDateTime(const FieldContext* c, Lattix::System::DateTime& v) override
   {
      std::string text;
      if (!Find(ValuePath(c), text)) {
         return false;
      }
      v = Lattix::System::DateTime::ParseIso8601(text);
      return true;
   }
   bool ReadUri(const FieldContext* c, std::string& v) override { return Find(ValuePath(c), v); }
   bool ReadBinary(const FieldContext* c, Plexo::Binary& v) override
   {
      std::string text;
      if (!Find(ValuePath(c), text)) {
         return false;
      }
      // The characters of the text are taken as the bytes, with no decoding.
      v.assign(text.begin(), text.end());
      return true;
   }
   // The document layout has no form for references or links, so both report the field as absent
   // and leave their outputs untouched.
   bool ReadMoRef(const FieldContext*, Lattix::Ref<Plexo::MoRef>&, Lattix::Object*) override { return false; }
   bool ReadLink(const FieldContext*, std::string&) override { return false; }
   bool ReadEnum(const FieldContext* c, std::string& v) override { return Find(ValuePath(c), v); }
   bool ReadPropertyPath(const FieldContext* c, std::string& v) override { return Find(ValuePath(c), v); }
   bool ReadTypeName(const FieldContext* c, std::string& v) override { return Find(ValuePath(c), v); }
   bool ReadMethodName(const FieldContext* c, std::string& v) override { return Find(ValuePath(c), v); }

private:
   // An index of 0 or more marks an array element: element 2 of "ids" is at "/ids" plus "/e[2]". A
   // negative index means a named field.
   static std::string Segment(const FieldContext* c)
   {
      if (c == nullptr) {
         return "";
      }
      if (c->index >= 0) {
         return "/e[" + std::to_string(c->index) + "]";
      }
      return "/" + c->field->GetName();
   }
   std::string Current() const { return paths_.empty() ? "" : paths_.back(); }
   // Right after BeginAny the current path is pushed a second time instead of being extended. An
   // object held by "/anything" therefore finds its type at "/anything/_type", and the End calls
   // of both the object and the Any have a path to pop.
   void Push(const FieldContext* c)
   {
      paths_.push_back(inAny_ ? Current() : Current() + Segment(c));
      inAny_ = false;
   }
   // Clears the flag so that only the value directly held by the Any is read from "_value"; the
   // next field uses its own segment again.
   std::string ValuePath(const FieldContext* c)
   {
      bool held = inAny_ || c == nullptr;
      inAny_ = false;
      return held ? Current() + "/_value" : Current() + Segment(c);
   }
   bool Find(const std::string& path, std::string& value)
   {
      // Recorded before the search, so that failed lookups count as asked too.
      asked.insert(path);
      auto entry = entries_.find(path);
      if (entry == entries_.end()) {
         return false;
      }
      value = entry->second;
      return true;
   }
   template <class T>
   bool Number(const FieldContext* c, T& value)
   {
      std::string text;
      if (!Find(ValuePath(c), text)) {
         return false;
      }
      // "true" is the one word understood; other text must begin with an integer or std::stoll
      // throws. Floating-point fields get whole numbers this way.
      value = static_cast<T>(text == "true" ? 1 : std::stoll(text));
      return true;
   }
   Plexo::Type* TypeAt(const std::string& path)
   {
      std::string name;
      return Find(path, name) ? Plexo::TypeMap::GetType(name) : nullptr;
   }

   std::map<std::string, std::string> entries_;
   Plexo::Version* version_;
   // Full paths rather than segments, innermost last; empty until the root object begins.
   std::vector<std::string> paths_;
   // True from BeginAny until the next Push or ValuePath, which takes it as the sign that the held
   // value comes next.
   bool inAny_ = false;
};

class DeserializeVisitorTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SchemaTest::StartSchemaTypeSystem(); }

   static Plexo::Version* Version(const char* name) { return Plexo::VersionMap::GetInstance()->GetVersion(name); }

   // With a collector, missing properties are gathered in the list and the walk goes on; without
   // one, a missing required value ends in an exception.
   static Lattix::Ref<Plexo::Any> Read(std::map<std::string, std::string> entries, Plexo::Version* version = nullptr,
                                       std::list<Plexo::MissingProperty>* collector = nullptr)
   {
      Lattix::Ref<MapReader> reader(new MapReader(std::move(entries), version));
      Lattix::Ref<Plexo::Any> out;
      if (collector != nullptr) {
         Plexo::DeserializeCollecting(reader.Get(), *collector, out, nullptr);
      } else {
         Plexo::Deserialize(reader.Get(), out, nullptr);
      }
      return out;
   }
};

// A small document that reads without error; "anything" is included because a Holder without it is
// refused. Returned by value, so each test alters its own copy.
std::map<std::string, std::string> HolderDocument()
{
   return {{"/_type", "plexotest.Holder"}, {"/anything/_type", "int"}, {"/anything/_value", "4"}};
}

// Neither "ids" nor "names" has an entry, so both get length 0: the first still becomes an array
// of no elements, the second stays unset.
TEST_F(DeserializeVisitorTest, EmptyArraysOfRequiredFieldsStayEmpty)
{
   Lattix::Ref<Plexo::Any> value = Read(HolderDocument());
   auto* holder = static_cast<SchemaTest::Holder*>(value.Get());
   auto* type = SchemaTest::DataType("plexotest.Holder");
   Lattix::Ref<Plexo::Any> ids;
   type->FindProperty("ids")->GetObject(holder, ids);
   ASSERT_TRUE(ids);
   EXPECT_EQ(0, static_cast<Plexo::Array<int32_t>*>(ids.Get())->GetLength());
   EXPECT_FALSE(holder->IsSetNames());
   EXPECT_EQ(4, static_cast<Plexo::Primitive<int32_t>*>(holder->GetAnything())->GetValue());
}

TEST_F(DeserializeVisitorTest, VersionsDecideWhatIsAskedAndBuilt)
{
   std::map<std::string, std::string> document = {{"/_type", "plexotest.GenericChild"}, {"/label", "l"},
                                                  {"/extra", "5"}, {"/later", "6"}};
   const char* scalars[] = {"flag", "tiny", "small", "count", "big", "ratio", "precise", "name", "when", "where",
                            "blob", "kind", "call", "path", "color", "password"};
   for (const char* name : scalars) {
      // Gives each scalar a text its reader can parse, so that "later" is the one property left to
      // report as missing.
      document[std::string("/") + name] = std::string(name) == "when" ? "2020-01-01T00:00:00Z"
                                          : std::string(name) == "color" ? "red"
                                          : std::string(name) == "flag" ? "true"
                                                                         : "1";
   }
   std::list<Plexo::MissingProperty> missing;
   // Built here rather than through Read, because the asked paths are checked after the walk.
   Lattix::Ref<MapReader> reader(new MapReader(document, Version("plexotest.version.version1")));
   Lattix::Ref<Plexo::Any> out;
   Plexo::DeserializeCollecting(reader.Get(), missing, out, nullptr);
   // An unknown subtype is begun as its nearest known base.
   EXPECT_EQ("plexotest.Generic", out->GetType()->GetName());
   // Both have entries in the document, so a zero count shows that the walk decided against them
   // before any lookup.
   EXPECT_EQ(0u, reader->asked.count("/later"));
   EXPECT_EQ(0u, reader->asked.count("/extra"));
   ASSERT_EQ(1u, missing.size());
   EXPECT_EQ("later", missing.front().property->GetName());
   EXPECT_EQ(out.Get(), static_cast<Plexo::Any*>(missing.front().object.Get()));
}

TEST_F(DeserializeVisitorTest, RefusedDocuments)
{
   struct Case {
      const char* name;
      std::map<std::string, std::string> changes;
      const char* message;
   };
   const Case cases[] = {
      {"missing required value", {{"/anything/_type", ""}}, "anyType.anything"},
      {"an Any of Any", {{"/anything/_type", "anyType"}}, "anything"},
      {"negative count", {{"/ids/_length", "-2"}}, "Invalid array length: -2"},
      {"huge count", {{"/ids/_length", "2147483647"}}, "Invalid array length: 2147483647"},
   };
   for (const Case& c : cases) {
      std::map<std::string, std::string> document = HolderDocument();
      // An empty text stands for removing the entry; other texts add or replace one.
      for (const auto& change : c.changes) {
         if (change.second.empty()) {
            document.erase(change.first);
         } else {
            document[change.first] = change.second;
         }
      }
      try {
         Read(document);
         // Reached only if the read succeeded. It does not stop the loop, so the remaining cases
         // still run.
         ADD_FAILURE() << c.name;
      } catch (const Lattix::Exception& error) {
         EXPECT_NE(std::string::npos, std::string(error.what()).find(c.message)) << c.name << ": " << error.what();
      }
   }
}

// The loop nests MAX_DEPTH holders below the root, at "/anything", "/anything/anything" and so on,
// which makes one object more than MAX_DEPTH.
TEST_F(DeserializeVisitorTest, DeepDocumentsAreInvalidRequests)
{
   std::map<std::string, std::string> document = {{"/_type", "plexotest.Holder"}};
   std::string path;
   for (int i = 0; i < Plexo::DeserializationWalker::MAX_DEPTH; ++i) {
      path += "/anything";
      document[path + "/_type"] = "plexotest.Holder";
   }
   EXPECT_THROW(Read(document), Plexo::Fault::InvalidRequest::Exception);
}

TEST_F(DeserializeVisitorTest, FaultMessagesComeFromTheirBeginning)
{
   std::map<std::string, std::string> document = HolderDocument();
   document["/fault/_type"] = "pandl.fault.SystemError";
   document["/fault/reason"] = "r";
   // Delivered through the message argument of BeginFault rather than by a scalar read.
   document["/fault/msg"] = "broken";
   Lattix::Ref<Plexo::Any> value = Read(document);
   auto* holder = static_cast<SchemaTest::Holder*>(value.Get());
   ASSERT_NE(nullptr, holder->GetFault());
   EXPECT_EQ("broken", holder->GetFault()->GetMessage());
}

} // namespace

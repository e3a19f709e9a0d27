/*
 * Drives YoxResultFilter from an XML table on disk to patched data objects. The fixture points the
 * install root at a temporary directory, a test writes a table there and calls Init, and the Patch
 * helper then hands the installed filter one property reported as missing. The installed filter is
 * process-wide and is not reset between tests, so each test loads its own table before patching.
 * Results are judged by the property's value afterwards and by the captured log.
 */
#include "common/YoxResultFilter.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "common/InstallPaths.h"
#include "common/YoxLog.h"
#include "common/YoxXml.h"
#include "lattix/main/Logger.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/schema/PlexoCoreSchema/pandl.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/ManagedMethod.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::DataObject;

// Kept in a vector rather than a map so that a table can hold the same key twice, in a chosen
// order. Keys have the form type name, slash, property name.
struct Entry {
   std::string key;
   Ref<Any> value;
};

// The int64_t parameter fixes the boxed type: Long(1) boxes a 64-bit value, whereas boxing the
// bare literal would start from an int.
Ref<Any> Long(int64_t value)
{
   return Plexo::BoxValue(value);
}

// Taking a std::string means a literal is converted before boxing, so BoxValue sees a string and
// not a character pointer.
Ref<Any> Text(const std::string& value)
{
   return Plexo::BoxValue(value);
}

// The table as the product ships it: an array of key/value pairs in the SOAP value form.
std::string TableText(const std::vector<Entry>& entries)
{
   Ref<Plexo::DataArray<Plexo::KeyAnyValue>> table(Plexo::KeyAnyValue::CreateArray());
   for (const Entry& entry : entries) {
      Ref<Plexo::KeyAnyValue> element(Plexo::KeyAnyValue::Create());
      element->SetKey(entry.key);
      element->SetValue(entry.value.Get());
      table->AppendElement(element.Get());
   }
   return Plexo::SerializeToXmlString(table.Get(), 4096, Yox::GetDefaultVersion());
}

// Looks the name up on the object's own data type, which also finds properties inherited from a
// base type. The check is non-fatal because a function returning a value cannot use ASSERT; on an
// unknown name it records a failure and returns null.
const Plexo::DataField* PropertyOf(const DataObject* object, const std::string& name)
{
   const Plexo::DataField* property = object->GetDataObjectType()->FindProperty(name);
   EXPECT_NE(nullptr, property) << name;
   return property;
}

// Presents a single property of object as missing, the way a result with one gap would look to the
// filter. The object is changed in place, so callers read the outcome from it. A null method
// stands for a patch with no method named.
void Patch(DataObject* object, const std::string& name, const Plexo::ManagedMethod* method = nullptr)
{
   std::list<Plexo::MissingProperty> missing{{PropertyOf(object, name), Ref<DataObject>(object)}};
   Ref<YoxResultFilter> filter = YoxResultFilter::GetInstalled();
   // Guards the call below when no table has been loaded. It leaves this helper only; the test
   // itself continues.
   ASSERT_TRUE(filter);
   filter->Patch(method, missing);
}

class YoxResultFilterTest : public ::testing::Test {
protected:
   // Runs once for the suite. The API types have to be started before a test serializes a table or
   // looks a type up by name.
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }

   // Init locates the table through the default install root, so the root is redirected before a
   // test writes or loads anything. The old value is kept for TearDown, because the setting
   // outlives the fixture and the temporary directory does not.
   void SetUp() override
   {
      savedRoot_ = GetDefaultInstallRoot();
      SetDefaultInstallRoot(directory_.Path());
   }
   void TearDown() override { SetDefaultInstallRoot(savedRoot_); }

   // Each write uses the same file name, so a later table replaces the earlier one within a test.
   std::string WriteTable(const std::string& text) { return directory_.Write("yoxResultFilter.xml", text); }

   // Installs a filter with the entries; the test fails when it does not load.
   void Install(const std::vector<Entry>& entries)
   {
      WriteTable(TableText(entries));
      ASSERT_TRUE(YoxResultFilter::Init());
   }

   OvoTest::TempDir directory_;
   std::string savedRoot_;
};

TEST_F(YoxResultFilterTest, LoadsTheTableFromTheDataDirectory)
{
   // Capture and log level are both in place before Install, since the lines checked here are
   // written while the table loads.
   OvoTest::CapturedLog log;
   OvoTest::RaisedLogLevel verbose(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_VERBOSE);
   Install({{"zeb.vm.ConfigOptionDescriptor/runSupported", Plexo::BoxValue(true)}});

   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Looking for yox result filter at " + directory_.Path() +
                                          "/yoxResultFilter.xml"))
      << text;
   EXPECT_NE(std::string::npos,
             text.find("Found default value for property zeb.vm.ConfigOptionDescriptor/runSupported"))
      << text;
   // The loaded entry is also applied, which shows that the key was resolved to a usable property
   // and not merely logged.
   Ref<Zeb::Vm::ConfigOptionDescriptor> descriptor(Zeb::Vm::ConfigOptionDescriptor::Create());
   Patch(descriptor.Get(), "runSupported");
   EXPECT_TRUE(descriptor->GetRunSupported());
}

// The table the agent ships with, which the tests and the harness give every agent they start.
TEST_F(YoxResultFilterTest, TheShippedTableLoads)
{
   // Copies the shipped table into the temporary directory, so Init reads it by the same route as
   // the handmade tables.
   WriteTable(OvoTest::TempDir::Read(OVO_RESULT_FILTER_TABLE));
   ASSERT_TRUE(YoxResultFilter::Init());
   Ref<Zeb::Datastore::Info> info(Zeb::Datastore::Info::Create());
   Patch(info.Get(), "freeSpace");
   // Tied to the shipped table's contents: changing its default for freeSpace means changing this
   // number.
   EXPECT_EQ(1, info->GetFreeSpace());
}

TEST_F(YoxResultFilterTest, TheLaterOfTwoEntriesWins)
{
   // Both entries name the same property with 1 and then 2. Loading must accept the duplicate, and
   // the patch must yield 2.
   Install({{"zeb.Datastore.Info/freeSpace", Long(1)}, {"zeb.Datastore.Info/freeSpace", Long(2)}});
   Ref<Zeb::Datastore::Info> info(Zeb::Datastore::Info::Create());
   Patch(info.Get(), "freeSpace");
   EXPECT_EQ(2, info->GetFreeSpace());
}

// Init must build and check the new table completely before replacing the installed filter. Each
// case damages the file in another way and expects false, a log record and the earlier filter
// still in place.
TEST_F(YoxResultFilterTest, AnUnusableTableFailsAndKeepsTheInstalledFilter)
{
   Install({{"zeb.Datastore.Info/freeSpace", Long(5)}});
   // Holding a reference keeps the first filter alive, so the pointer comparison in the loop
   // cannot be fooled by a new filter reusing its address.
   const Ref<YoxResultFilter> installed = YoxResultFilter::GetInstalled();

   struct Case {
      const char* name;
      std::function<void()> prepare;
      const char* logged;
   };
   // Must outlive the cases, which keep its c_str() pointer and capture it by reference.
   const std::string path = directory_.File("yoxResultFilter.xml");
   // A managed object type such as zeb.HostSystem is a known type but gets the same message as an
   // unknown one, because entries must name a data object type. A key without a slash fails at the
   // property step: the type is found, the property is not.
   const Case cases[] = {
      {"empty array", [&] { WriteTable(TableText({})); }, "YoxResultFilter::Init threw Cannot read table from file"},
      {"not an array",
       [&] {
          Ref<Plexo::KeyAnyValue> single(Plexo::KeyAnyValue::Create());
          single->SetKey("zeb.Datastore.Info/freeSpace");
          single->SetValue(Long(1).Get());
          WriteTable(Plexo::SerializeToXmlString(single.Get(), 4096, Yox::GetDefaultVersion()));
       },
       "YoxResultFilter::Init threw Cannot read table from file"},
      {"unknown type", [&] { WriteTable(TableText({{"zeb.NoSuchInfo/freeSpace", Long(1)}})); },
       "YoxResultFilter::Init threw Unknown data object type in result filter entry: zeb.NoSuchInfo/freeSpace"},
      {"not a data object type", [&] { WriteTable(TableText({{"zeb.HostSystem/name", Long(1)}})); },
       "YoxResultFilter::Init threw Unknown data object type in result filter entry: zeb.HostSystem/name"},
      {"unknown property", [&] { WriteTable(TableText({{"zeb.Datastore.Info/noSuchField", Long(1)}})); },
       "YoxResultFilter::Init threw Unknown property in result filter entry: zeb.Datastore.Info/noSuchField"},
      {"key without a property", [&] { WriteTable(TableText({{"zeb.Datastore.Info", Long(1)}})); },
       "YoxResultFilter::Init threw Unknown property in result filter entry: zeb.Datastore.Info"},
      {"element without a value",
       [&] {
          std::string text = TableText({{"zeb.Datastore.Info/freeSpace", Long(1)}});
          // The same document with the element's value taken out.
          const size_t begin = text.find("<value");
          // The opening tag is searched without its closing bracket because it may carry
          // attributes. The 8 is the length of "</value>", so the erase runs from the start of the
          // opening tag through the end of the closing one.
          const size_t end = text.find("</value>", begin);
          ASSERT_NE(std::string::npos, begin) << text;
          ASSERT_NE(std::string::npos, end) << text;
          text.erase(begin, end + 8 - begin);
          WriteTable(text);
       },
       // The reader refuses the element itself.
       "Required property value is missing from data object of type KeyAnyValue"},
      {"not XML", [&] { WriteTable("no table here"); }, "YoxResultFilter::Init threw syntax error"},
      {"no file", [&] { unlink(path.c_str()); }, path.c_str()},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Prepared before the capture starts, so the log holds what Init writes and nothing from
      // building the table.
      c.prepare();
      OvoTest::CapturedLog log;
      EXPECT_FALSE(YoxResultFilter::Init());
      // Checked separately because some expected fragments, such as the reader's own message or
      // the file path, do not include this prefix.
      EXPECT_NE(std::string::npos, log.Text().find("YoxResultFilter::Init threw ")) << log.Text();
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      // Compares identity, not content: even a new filter with equal entries would fail here.
      EXPECT_EQ(installed.Get(), YoxResultFilter::GetInstalled().Get());
   }
   // The surviving filter must also still work. The value 5 comes from the first table; the
   // damaged tables that mention freeSpace use 1.
   Ref<Zeb::Datastore::Info> info(Zeb::Datastore::Info::Create());
   Patch(info.Get(), "freeSpace");
   EXPECT_EQ(5, info->GetFreeSpace());
}

// Derived values are computed from the same object; a table entry for the property does not override them.
TEST_F(YoxResultFilterTest, DerivedPropertiesComeFromTheirObject)
{
   // Both table values are chosen to disagree with the derived ones, so a filter that consulted
   // the table first would be caught.
   Install({{"zeb.vm.ConfigOptionDescriptor/upgradeSupported", Plexo::BoxValue(false)},
            {"zeb.Datastore.Info/maxMemoryFileSize", Long(-1)}});

   Ref<Zeb::Host::DiskBlockInfo> disk(Zeb::Host::DiskBlockInfo::Create());
   disk->SetSize(1048576);
   // The table has no entry for mapLength, so the value can come from the object's size alone.
   Patch(disk.Get(), "mapLength");
   ASSERT_TRUE(disk->IsSetMapLength());
   EXPECT_EQ(1048576, disk->GetMapLength());

   for (bool defaultOption : {true, false}) {
      Ref<Zeb::Vm::ConfigOptionDescriptor> descriptor(Zeb::Vm::ConfigOptionDescriptor::Create());
      descriptor->SetDefaultConfigOption(defaultOption);
      // Starts from the opposite of the expected value, so the patch has to change it. With
      // defaultOption true, both the starting value and the table say false and the result must be
      // true; with false, the starting true must be overwritten.
      descriptor->SetUpgradeSupported(!defaultOption);
      Patch(descriptor.Get(), "upgradeSupported");
      EXPECT_EQ(defaultOption, descriptor->GetUpgradeSupported());
   }

   // The base type and two subtypes are covered, since the derivation has to hold for objects
   // whose runtime type is not the one declaring the property.
   const std::vector<Ref<Zeb::Datastore::Info>> datastores = {
      Ref<Zeb::Datastore::Info>(Zeb::Datastore::Info::Create()),
      Ref<Zeb::Datastore::Info>(Zeb::Host::NasDatastoreInfo::Create()),
      Ref<Zeb::Datastore::Info>(Zeb::Host::LocalDatastoreInfo::Create()),
   };
   for (const Ref<Zeb::Datastore::Info>& info : datastores) {
      SCOPED_TRACE(info->GetType()->GetName());
      // This is 2 to the power of 36, so the copy also has to keep values that do not fit in 32
      // bits; the table's -1 must not appear.
      info->SetMaxFileSize(68719476736);
      Patch(info.Get(), "maxMemoryFileSize");
      EXPECT_EQ(68719476736, info->GetMaxMemoryFileSize());
   }
}

TEST_F(YoxResultFilterTest, TableDefaultsFitTheirProperty)
{
   Install({{"zeb.Datastore.Info/freeSpace", Long(4096)},
            {"zeb.fault.DvsApplyOperationFault.FaultOnObject/type", Text("zeb.VirtualMachine")}});

   // Declared by the base type, pending on a subtype.
   Ref<Zeb::Host::NasDatastoreInfo> nas(Zeb::Host::NasDatastoreInfo::Create());
   Patch(nas.Get(), "freeSpace");
   EXPECT_EQ(4096, nas->GetFreeSpace());

   // A type-name property takes the table's text as a type name.
   Ref<Any> created;
   // Created through the type map by name, then viewed as a DataObject, so the test needs no
   // generated class for this fault type.
   Plexo::NarrowToType<Plexo::DataObjectType>(
      Plexo::TypeMap::GetType("zeb.fault.DvsApplyOperationFault.FaultOnObject"))
      ->CreateInstance(created);
   DataObject* onObject = Plexo::CastToDataObject(created.Get());
   Patch(onObject, "type");
   // The string form is read through DataProperty because the property holds a type name rather
   // than plain text. The result must name the same type the table gave as text.
   const auto* typeProperty = dynamic_cast<const Plexo::DataProperty*>(PropertyOf(onObject, "type"));
   ASSERT_NE(nullptr, typeProperty);
   EXPECT_EQ("zeb.VirtualMachine", typeProperty->GetString(onObject));

   // Each use gets its own copy of the default.
   Ref<Zeb::Host::NasDatastoreInfo> other(Zeb::Host::NasDatastoreInfo::Create());
   Patch(other.Get(), "freeSpace");
   EXPECT_EQ(4096, other->GetFreeSpace());
}

TEST_F(YoxResultFilterTest, PropertiesWithoutAFittingDefaultAreLeftUnsetWithTheErrorLine)
{
   // The number is deliberately wrong for url, and Install still expects the table to load. The
   // mismatch surfaces when the property is patched, not at load time.
   Install({{"zeb.Datastore.Info/url", Long(7)}});
   struct Case {
      const char* name;
      Ref<DataObject> object;
      const char* property;
      const char* logged;
   };
   // The log lines name the object's runtime type, for example zeb.host.LocalDatastoreInfo,
   // although the url entry is keyed by the base type zeb.Datastore.Info.
   const Case cases[] = {
      {"no default", Ref<DataObject>(Zeb::Host::DiskBlockInfo::Create()), "granularity",
       "[YoxResultFilter] Property zeb.host.DiskBlockInfo,granularity not found"},
      {"no default on a subtype", Ref<DataObject>(Zeb::Host::NasDatastoreInfo::Create()), "name",
       "[YoxResultFilter] Property zeb.host.NasDatastoreInfo,name not found"},
      {"default of another type", Ref<DataObject>(Zeb::Host::LocalDatastoreInfo::Create()), "url",
       "[YoxResultFilter] Error when setting property url on zeb.host.LocalDatastoreInfo"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      const Plexo::DataProperty* property =
         dynamic_cast<const Plexo::DataProperty*>(PropertyOf(c.object.Get(), c.property));
      ASSERT_NE(nullptr, property);
      // Reads the property before and after the patch in boxed form, so one comparison serves
      // properties of different types. A failed patch must leave the value as it was.
      Ref<Any> before;
      property->GetAny(c.object.Get(), before);
      Patch(c.object.Get(), c.property);
      Ref<Any> after;
      property->GetAny(c.object.Get(), after);
      EXPECT_TRUE(Plexo::AnyEquals(before.Get(), after.Get(), 0, false));
      const std::string text = log.Text();
      EXPECT_NE(std::string::npos, text.find(c.logged)) << text;
      EXPECT_NE(std::string::npos, text.find("sub=yoxResultFilter")) << text;
   }
}

TEST_F(YoxResultFilterTest, ANamedMethodIsLoggedAtTrivia)
{
   Install({{"zeb.Datastore.Info/freeSpace", Long(1)}});
   Plexo::ManagedObjectType* type =
      Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::TypeMap::GetType("zeb.HostSystem"));
   // The method is looked up as QueryHostConnectionInfo, while the log line expected below calls
   // it queryConnectionInfo.
   const Plexo::ManagedMethod* method = type->FindMethod("QueryHostConnectionInfo");
   ASSERT_NE(nullptr, method);
   OvoTest::CapturedLog log;
   // The patching line is written at trivia level, so the filter's logger is raised before either
   // patch runs.
   OvoTest::RaisedLogLevel trivia(YoxLog::GetResultFilterLogger(), Lattix::Service::LOG_TRIVIA);
   Ref<Zeb::Datastore::Info> info(Zeb::Datastore::Info::Create());
   Patch(info.Get(), "freeSpace", method);
   // Same patch without a method. It must add no line of its own, which the search past the first
   // match confirms.
   Patch(info.Get(), "freeSpace");
   const std::string text = log.Text();
   const std::string line = "[YoxResultFilter] Patching queryConnectionInfo result";
   const size_t first = text.find(line);
   EXPECT_NE(std::string::npos, first) << text;
   EXPECT_EQ(std::string::npos, text.find("Patching", first + line.size())) << text;
}

} // namespace

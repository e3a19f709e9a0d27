/*
 * Checks that values survive being written and read, in two ways. The parameterized suite takes
 * each registration, picks a version for it, lets Filler build one value per data type from the
 * descriptors, and compares that value with what comes back from the SOAP form and then from the
 * configuration form. The second suite decodes handwritten documents and looks at the classes,
 * fields and text that result. Both fixtures start the API before their tests use the type maps,
 * and each value is built afresh, so no test relies on data left by another.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "plexo/misc/ConfigSerializeVisitor.h"
#include "plexo/misc/ValueText.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.vm.device.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "tests/pandl/PandlTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::DataObject;
using Plexo::DataObjectType;
using Plexo::DataPropertyImpl;
using Plexo::Type;
using Plexo::Version;

// The version a registration's values travel under: its key's development
// version, else its newest release (slot 0 either way).
Version* RoundTripVersion(const std::string& registration)
{
   // A name without a dot is kept whole, as find then returns npos. Thus zeb.vm.device and zeb
   // both give the key zeb.
   std::string key = registration.substr(0, registration.find('.'));
   // Registrations under pandl are looked up by their full name, except pandl.fault, which uses
   // the entry of pandl itself.
   if (key == "pandl" && registration != "pandl.fault") {
      key = registration;
   }
   Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->FindByPackageName(key);
   // Null stands for an unknown key as well as for an entry with no ordinals. The caller has to
   // check it before building values.
   return entry != nullptr && entry->ordinalCount > 0 ? entry->officialByOrdinal[0] : nullptr;
}

// Fills values through the type descriptors with every field the version
// knows: each kind, nested objects one level down (deeper only where a
// field is required), arrays of two, an enumeration's first and last values
// and references. Strings differ from each other, so linkable keys are unique.
class Filler {
public:
   // Keeps the pointer without owning it, so the version has to outlive the filler.
   explicit Filler(Version* version) : version_(version) {}

   // Asked for a field's type in addition to the field itself, because the two carry separate
   // versions.
   bool Knows(const Type* type) const { return version_->IsCompatible(type->GetVersion()); }

   Ref<Any> NewFilled(DataObjectType* type, int depth)
   {
      // The fault root holds no fields a peer reads back by type: a concrete fault stands for it.
      if (PandlTest::IsBuiltin(type)) {
         // The type is replaced before the instance is created, so the fields filled below are
         // those of the replacement: SystemError for a builtin fault, DynamicProperty for another
         // builtin type.
         type = PandlTest::DataType(type->GetKind() == Plexo::KIND_FAULT ? "pandl.fault.SystemError"
                                                                          : "pandl.DynamicProperty");
      }
      Ref<Any> value;
      type->CreateInstance(value);
      auto* object = static_cast<DataObject*>(value.Get());
      for (DataPropertyImpl* field : type->GetPropertyList()) {
         // Both conditions are needed: the version must know the field and also the type it holds.
         // For arrays and links the second check looks at the element type.
         if (field->IsVisibleIn(version_) && Knows(Declared(field))) {
            Fill(object, field, depth);
         }
      }
      return value;
   }

private:
   // Reduces a field to the type that decides how it is filled. A link gives the type it points
   // at, not its strings, and an array gives its element type, so a link to zeb.host.PhysicalNic[]
   // yields zeb.host.PhysicalNic.
   static Type* Declared(const DataPropertyImpl* field)
   {
      Type* type = field->IsLink() ? field->GetLinkType() : field->GetType();
      return type->GetKind() == Plexo::KIND_ARRAY ? static_cast<Plexo::ArrayType*>(type)->GetElementType() : type;
   }

   // With the stem s and the counter at 4 this gives "s5 <&>". The trailing characters have to be
   // escaped in XML, so each such string tests the escaping too.
   std::string NextText(const char* stem) { return stem + std::to_string(++counter_) + " <&>"; }

   void Fill(DataObject* object, DataPropertyImpl* field, int depth)
   {
      // Links come first because they store key strings, while Declared reports the type of the
      // linked object. Without the early return an object would be built for a field that holds
      // text.
      if (field->IsLink()) {
         if (field->IsArray()) {
            field->SetObject(object, Plexo::Array<std::string>::FromList({NextText("k"), NextText("k")}));
         } else {
            field->SetString(object, NextText("k"));
         }
         return;
      }
      Type* element = Declared(field);
      // Kinds that recurse into NewFilled. Any values and managed objects are excluded because
      // they take a boxed value or a reference, which ends the descent.
      const bool nested = Plexo::IsObjectKind(element->GetKind()) && element->GetKind() != Plexo::KIND_ANY &&
                          element->GetKind() != Plexo::KIND_MANAGED_OBJECT;
      // Below the first level only what a writer needs.
      if (depth > 0 && nested && (field->IsOptional() || field->IsArray())) {
         return;
      }
      // Required fields whose types contain each other would otherwise recurse without end. Depth
      // 8 is the last level allowed, and the message names the field where the limit was passed.
      if (depth > 8) {
         throw Lattix::InvalidArgumentException("required fields nest too deep at " + field->GetName());
      }
      if (field->IsArray()) {
         field->SetObject(object, NewArray(element, depth).Get());
      } else {
         FillOne(object, field, element, depth);
      }
   }

   void FillOne(DataObject* object, DataPropertyImpl* field, Type* type, int depth)
   {
      switch (type->GetKind()) {
      case Plexo::KIND_BOOLEAN:
         // Alternates with the shared counter: an even count gives true, an odd one false, and the
         // count moves on either way.
         field->SetBool(object, (counter_++ % 2) == 0);
         return;
      case Plexo::KIND_BYTE:
         // Bytes and shorts use the lowest value of their range, where a lost sign or a wider type
         // would show.
         field->SetByte(object, -128);
         return;
      case Plexo::KIND_SHORT:
         field->SetShort(object, -32768);
         return;
      case Plexo::KIND_INT:
         // Stays near the lower limit yet differs from field to field. Adding a positive count to
         // the minimum cannot overflow, and the long case subtracts from the maximum for the same
         // reason.
         field->SetInt(object, INT32_MIN + ++counter_);
         return;
      case Plexo::KIND_LONG:
         field->SetLong(object, INT64_MAX - ++counter_);
         return;
      case Plexo::KIND_FLOAT:
         // Binary floating point holds this value exactly, so the comparison after a trip through
         // text needs no tolerance.
         field->SetFloat(object, -0.5f);
         return;
      case Plexo::KIND_DOUBLE:
         // Six significant digits: the configuration form keeps no more.
         field->SetDouble(object, -1234.5);
         return;
      case Plexo::KIND_DATE_TIME:
         // A leap day, with a last argument that binary floating point holds exactly.
         field->SetDateTime(object, Lattix::System::DateTime(2024, 2, 29, 23, 59, 0, 58.25));
         return;
      case Plexo::KIND_URI:
         // The ampersand has to be escaped in XML and restored by the reader.
         field->SetUri(object, "http://host/p?a=" + std::to_string(++counter_) + "&b");
         return;
      case Plexo::KIND_BINARY:
         // The zero byte and 0xfe show whether the data is handled as bytes rather than as text.
         // The cast is required inside the braces, where narrowing an int is not allowed, and it
         // wraps past 255.
         field->SetBinary(object, Plexo::Binary{0, 1, 0xfe, static_cast<uint8_t>(++counter_)});
         return;
      case Plexo::KIND_STRING:
      case Plexo::KIND_TYPE_NAME:
      case Plexo::KIND_METHOD_NAME:
      case Plexo::KIND_PROPERTY_PATH:
         field->SetString(object, NextText("s"));
         return;
      case Plexo::KIND_ENUM: {
         const std::vector<std::string>& names = Plexo::NarrowToType<Plexo::EnumType>(type)->GetValueNames();
         // Alternates between the two ends of the value list; for an enumeration with a single
         // value both are the same.
         field->SetEnumName(object, (counter_++ % 2) == 0 ? names.front() : names.back());
         return;
      }
      default:
         // The remaining kinds are objects: any values, references and nested data objects, faults
         // among them.
         field->SetObject(object, NewElement(type, depth).Get());
         return;
      }
   }

   // One value of an object kind for a field or an array element.
   Ref<Any> NewElement(Type* type, int depth)
   {
      switch (type->GetKind()) {
      case Plexo::KIND_ANY:
         // The condition has already advanced the counter when the value is made. A count of 4
         // boxes the integer 5; a count of 5 becomes 6 and NextText then yields "a7 <&>".
         return (counter_++ % 2) == 0 ? Plexo::BoxValue<int32_t>(counter_) : Plexo::BoxValue(NextText("a"));
      case Plexo::KIND_MANAGED_OBJECT:
         // A reference consists of a managed type and an id, and the counter makes each id
         // different within one value.
         return Ref<Any>(Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(type),
                                              "mo-" + std::to_string(++counter_))
                            .Get());
      default:
         // The one place where the depth grows, for single fields and array elements alike, so the
         // limits in Fill count nested objects and not arrays.
         return NewFilled(Plexo::NarrowToType<DataObjectType>(type), depth + 1);
      }
   }

   // Both arguments must have the same type. Callers name it for literals, because Pair(-1, 127)
   // would deduce int and build the wrong array for a byte field.
   template <class T>
   static Ref<Any> Pair(const T& first, const T& second)
   {
      return Ref<Any>(Plexo::Array<T>::FromList({first, second}));
   }

   Ref<Any> NewArray(Type* element, int depth)
   {
      // Drawn in separate statements, which fixes their order. The counter moves by two for every
      // element kind, including those that use neither text.
      const std::string a = NextText("s");
      const std::string b = NextText("s");
      switch (element->GetKind()) {
      case Plexo::KIND_BOOLEAN:
         return Pair<bool>(true, false);
      case Plexo::KIND_BYTE:
         return Pair<int8_t>(-1, 127);
      case Plexo::KIND_SHORT:
         return Pair<int16_t>(-2, 32767);
      case Plexo::KIND_INT:
         // The lower limit is paired with a small positive number, so both signs pass through one
         // array; the long case does the same.
         return Pair<int32_t>(INT32_MIN, ++counter_);
      case Plexo::KIND_LONG:
         return Pair<int64_t>(INT64_MIN, ++counter_);
      case Plexo::KIND_FLOAT:
         return Pair<float>(1.25f, -3.5f);
      case Plexo::KIND_DOUBLE:
         // Both values fit into six significant digits, as the configuration form requires.
         return Pair<double>(-0.125, 1e10);
      case Plexo::KIND_DATE_TIME:
         return Pair(Lattix::System::DateTime(2001, 1, 1, 0, 0, 0, 0.0),
                     Lattix::System::DateTime(2038, 1, 19, 3, 14, 7, 0.5));
      case Plexo::KIND_BINARY:
         return Pair(Plexo::Binary{7}, Plexo::Binary{0, 0xff});
      case Plexo::KIND_STRING:
      case Plexo::KIND_URI:
         return Pair(a, b);
      case Plexo::KIND_TYPE_NAME:
         // Type names, method names and property paths have C++ types of their own, so each needs
         // its own array type although the content is text.
         return Pair(Plexo::TypeName(a), Plexo::TypeName(b));
      case Plexo::KIND_METHOD_NAME:
         return Pair(Plexo::MethodName(a), Plexo::MethodName(b));
      case Plexo::KIND_PROPERTY_PATH:
         return Pair(Plexo::PropertyPath(a), Plexo::PropertyPath(b));
      case Plexo::KIND_ENUM: {
         auto* type = Plexo::NarrowToType<Plexo::EnumType>(element);
         Ref<Any> values;
         // The array is made by the enumeration's own type from value names, so this code needs no
         // C++ class for each enumeration.
         type->CreateArrayFromValues({type->GetValueNames().front(), type->GetValueNames().back()}, values);
         return values;
      }
      default: {
         Ref<Any> array;
         // Created through the element's array type, so the array carries the declared type. The
         // elements are then added through the common base, which works without knowing their
         // class.
         element->GetArrayType()->CreateInstance(array);
         auto* elements = static_cast<Plexo::DataArrayBase*>(array.Get());
         elements->AppendElement(NewElement(element, depth).Get());
         elements->AppendElement(NewElement(element, depth).Get());
         return array;
      }
      }
   }

   // Decides which fields are filled; it stays the same for the whole value.
   Version* version_;
   // Shared by texts, numbers, ids and the alternating choices. It grows and is not reset, so
   // texts within one value differ, and a new filler repeats the same sequence on each run.
   int counter_ = 0;
};

Ref<Any> ThroughSoap(const Any* value, Version* version, std::string& text)
{
   // Written to the caller's string before reading starts, so the text is still there for the
   // failure message if the reader throws.
   text = Plexo::SerializeToXmlString(value, 4096, version);
   Ref<Any> read;
   // The base packages' versions carry no wire id: the reader is told the version.
   Plexo::DeserializeFromXmlString(text, read, version, nullptr, nullptr);
   return read;
}

Ref<Any> ThroughConfig(const Any* value, Version* version)
{
   Ref<Lattix::Service::Config> config;
   // A fresh configuration for each call, so entries of an earlier value cannot be read back as
   // part of this one.
   Lattix::Service::CreateScratchConfig(config);
   Ref<Lattix::Service::Config::View> view;
   config->GetRootView(view);
   Plexo::SerializeToConfig(value, view.Get(), "", false);
   Ref<Any> read;
   // The version is passed to the reader here, while the writer above takes none.
   Plexo::DeserializeFromConfig(read, view.Get(), "", false, nullptr, version, nullptr);
   return read;
}

// The first failure of one type, or empty.
std::string RoundTripFailure(DataObjectType* type, Version* version)
{
   // One filler per type, so a type's values do not depend on which types were tested before it.
   Filler filler(version);
   Ref<Any> value;
   std::string text;
   try {
      value = filler.NewFilled(type, 0);
      Ref<Any> read = ThroughSoap(value.Get(), version, text);
      if (!read || !Plexo::AnyEquals(value.Get(), read.Get(), 0, false)) {
         return "SOAP form differs:\n" + text + "\nread back:\n" + Plexo::SerializeAsText(read.Get(), 0);
      }
      // Checked in addition to equality, so a value that comes back under another type is reported
      // by that type's name.
      if (read->GetType() != type) {
         return "SOAP form read back as " + read->GetType()->GetName();
      }
      read = ThroughConfig(value.Get(), version);
      if (!read || !Plexo::AnyEquals(value.Get(), read.Get(), 0, false)) {
         return "configuration form differs:\n" + Plexo::SerializeAsText(value.Get(), 0) + "\nread back:\n" +
                Plexo::SerializeAsText(read.Get(), 0);
      }
   } catch (const Lattix::Exception& error) {
      // The exception is turned into a result, so one refused type does not end the loop over the
      // registration. The text is empty if filling or writing failed, and holds the document if a
      // later step did.
      return std::string("refused: ") + error.what() + "\n" + text;
   }
   return "";
}

// One test for each registration, with the registration's name as its parameter.
class SchemaRoundTripTest : public ::testing::TestWithParam<std::string> {
protected:
   static void SetUpTestSuite() { PandlTest::StartApi(); }
};

TEST_P(SchemaRoundTripTest, EveryDataTypeComesBackEqual)
{
   const std::string& registration = GetParam();
   Version* version = RoundTripVersion(registration);
   ASSERT_NE(nullptr, version) << registration;
   int travelled = 0;
   int disabledOnly = 0;
   int failures = 0;
   for (Type* type : PandlTest::TypesOf(registration)) {
      if (!PandlTest::IsDataKind(type->GetKind())) {
         continue;
      }
      // A package's disabled version holds it for no peer.
      if (type->GetVersion()->GetKind() == Plexo::VERSION_DISABLED) {
         ++disabledOnly;
         continue;
      }
      // Fatal, because the chosen version is expected to know every type that is not disabled.
      // Skipping the type instead would hide a wrong version.
      ASSERT_TRUE(version->IsCompatible(type->GetVersion())) << type->GetName() << " under " << version->GetName();
      const std::string failure = RoundTripFailure(Plexo::NarrowToType<DataObjectType>(type), version);
      // The increment runs only for a real failure, and only the first five are printed. With
      // seven failures five messages appear, and the check after the loop still reports 7.
      if (!failure.empty() && ++failures <= 5) {
         ADD_FAILURE() << type->GetName() << ": " << failure;
      }
      // Counts the types that were tried, including those that failed, but not the disabled ones.
      ++travelled;
   }
   EXPECT_EQ(0, failures) << "of " << travelled;
   // Puts the counts into the test report, where a drop in coverage can be seen even if the test
   // passes.
   RecordProperty("travelled", travelled);
   RecordProperty("disabledOnly", disabledOnly);
   std::printf("%s: %d data types travelled under %s, %d held only by the disabled version\n", registration.c_str(),
               travelled, version->GetName().c_str(), disabledOnly);
}

std::string RegistrationName(const ::testing::TestParamInfo<std::string>& info)
{
   std::string name;
   for (char c : info.param) {
      // GoogleTest accepts only letters, digits and underscores in a parameter's name, so
      // zeb.vm.device becomes zeb_vm_device. The results have to stay unique.
      name += c == '.' ? '_' : c;
   }
   return name;
}

// GoogleTest evaluates this list when it registers the tests, before SetUpTestSuite runs, so
// AllRegistrations cannot rely on the fixture having started the API.
INSTANTIATE_TEST_SUITE_P(Registrations, SchemaRoundTripTest, ::testing::ValuesIn(PandlTest::AllRegistrations()),
                         RegistrationName);

class SchemaDocumentsTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { PandlTest::StartApi(); }

   // A value in the root form of the newest release.
   static Ref<Any> Read(const std::string& wire, const std::string& body)
   {
      // The wire name goes into xsi:type and selects the class to create. The body is inserted as
      // it stands, so it must be well-formed XML; it can use the prefixes declared here.
      const std::string text = "<obj xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                               " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"urn:zeb25\""
                               " versionId=\"8.0.0.1\" xsi:type=\"" +
                               wire + "\">" + body + "</obj>";
      Ref<Any> read;
      // No version is passed, so the reader has to work from the namespace and the version id on
      // the root element.
      Plexo::DeserializeFromXmlString(text, read, nullptr, nullptr, nullptr);
      return read;
   }
};

TEST_F(SchemaDocumentsTest, TaskInfoWithAFaultAndAConfigurationDecodesToTheirClasses)
{
   // The result and the devices name their classes through xsi:type. Empty elements such as flags
   // and alternateGuestName are included, so the reader also meets objects and text without
   // content.
   const std::string configInfo =
      "<result xsi:type=\"VirtualMachineConfigInfo\"><changeVersion>2024-05-01T10:00:00.1Z</changeVersion>"
      "<modified>2024-05-01T10:00:00Z</modified><name>vm1</name><guestFullName>Guest</guestFullName>"
      "<version>hw-19</version><uuid>4200</uuid><template>false</template><guestId>otherGuest64</guestId>"
      "<alternateGuestName></alternateGuestName><files><vmPathName>[ds1] vm1/vm1.cfg</vmPathName></files>"
      "<flags/><defaultPowerOps/><hardware><numCPU>2</numCPU><memoryMB>512</memoryMB>"
      "<device xsi:type=\"VirtualDisk\"><key>2000</key><capacityInKB>1048576</capacityInKB></device>"
      "<device xsi:type=\"VirtualE1000\"><key>4000</key><macAddress>00:50:56:00:00:01</macAddress></device>"
      "</hardware></result>";
   Ref<Any> read = Read(
      "TaskInfo",
      "<key>task-7</key><task type=\"Task\">task-7</task><descriptionId>VirtualMachine.powerOn</descriptionId>"
      "<state>error</state><cancelled>false</cancelled><cancelable>false</cancelable>"
      "<error><fault xsi:type=\"InvalidPowerState\"><existingState>poweredOff</existingState></fault>"
      "<localizedMessage>powered off</localizedMessage></error>" +
         configInfo +
         "<reason xsi:type=\"TaskReasonUser\"><userName>root</userName></reason>"
         "<queueTime>2024-05-01T10:00:00Z</queueTime><eventChainId>12</eventChainId>");
   // The cast succeeds only if the reader created the C++ class itself, which a check of the type
   // name alone would not show.
   auto* info = dynamic_cast<Zeb::TaskInfo*>(read.Get());
   ASSERT_NE(nullptr, info);
   EXPECT_EQ("task-7", info->GetTask()->GetId());
   EXPECT_EQ("zeb.Task", info->GetTask()->GetManagedType()->GetName());
   // In the document the fault sits inside a wrapper next to its localized message. The decoded
   // field gives the fault directly, and the message is read from the fault.
   auto* error = dynamic_cast<Zeb::Fault::InvalidPowerState*>(info->GetError());
   ASSERT_NE(nullptr, error);
   EXPECT_EQ("powered off", error->GetMessage());
   EXPECT_NE(nullptr, dynamic_cast<Zeb::TaskReasonUser*>(info->GetReason()));
   auto* config = dynamic_cast<Zeb::Vm::ConfigInfo*>(info->GetResult());
   ASSERT_NE(nullptr, config);
   EXPECT_EQ("vm1", config->GetName());
   Plexo::DataArray<Zeb::Vm::Device::VirtualDevice>* devices = config->GetHardware()->GetDevice();
   ASSERT_NE(nullptr, devices);
   // Fatal, because both positions are read below. Their order is that of the document: the disk
   // first, then the card.
   ASSERT_EQ(2, devices->GetLength());
   auto* disk = dynamic_cast<Zeb::Vm::Device::VirtualDisk*>(devices->GetAt(0));
   ASSERT_NE(nullptr, disk);
   EXPECT_EQ(1048576, disk->GetCapacityInKB());
   // The cast goes to the base class of network cards, while the type name below shows that the
   // exact type from the document is kept.
   auto* card = dynamic_cast<Zeb::Vm::Device::VirtualEthernetCard*>(devices->GetAt(1));
   ASSERT_NE(nullptr, card);
   EXPECT_EQ("zeb.vm.device.VirtualE1000", card->GetType()->GetName());
   EXPECT_EQ("00:50:56:00:00:01", card->GetMacAddress());
   EXPECT_EQ(4000, card->GetKey());
}

TEST_F(SchemaDocumentsTest, ServiceContentDecodesToItsClass)
{
   Ref<Any> read = Read("ServiceContent",
                        "<rootFolder type=\"Folder\">group-d1</rootFolder>"
                        "<propertyCollector type=\"PropertyCollector\">propertyCollector</propertyCollector>"
                        "<about><name>host agent</name><fullName>host agent 8.0.1</fullName><vendor>v</vendor>"
                        "<version>8.0.1</version><patchLevel>0.0</patchLevel><build>42</build><osType>linux-x64</osType>"
                        "<productLineId>kelpd</productLineId><apiType>HostAgent</apiType>"
                        "<apiVersion>8.0.0.1</apiVersion></about>"
                        "<sessionManager type=\"SessionManager\">ha-sessionmgr</sessionManager>");
   // The wire name and the class name differ: ServiceContent is decoded to ServiceInstanceContent.
   auto* content = dynamic_cast<Zeb::ServiceInstanceContent*>(read.Get());
   ASSERT_NE(nullptr, content);
   EXPECT_EQ("group-d1", content->GetRootFolder()->GetId());
   EXPECT_EQ("zeb.Folder", content->GetRootFolder()->GetManagedType()->GetName());
   // The short wire name PropertyCollector resolves to a type of the pandl.query package, although
   // the document uses the zeb namespace.
   EXPECT_EQ("pandl.query.PropertyCollector", content->GetPropertyCollector()->GetManagedType()->GetName());
   EXPECT_EQ("8.0.0.1", content->GetAbout()->GetApiVersion());
   EXPECT_EQ("0.0", content->GetAbout()->GetPatchLevel());
   ASSERT_TRUE(content->IsSetSessionManager());
   EXPECT_EQ("ha-sessionmgr", content->GetSessionManager()->GetId());
   // An element that is absent from the document leaves its field unset, in contrast to the
   // session manager above.
   EXPECT_FALSE(content->IsSetViewManager());
}

TEST_F(SchemaDocumentsTest, SecretFieldsPrintNotShown)
{
   Ref<Any> read = Read("SessionManagerGenericServiceTicket", "<id>cafe-secret-1</id><hostName>h1</hostName>");
   ASSERT_NE(nullptr, dynamic_cast<Zeb::SessionManager::GenericServiceTicket*>(read.Get()));
   // With the option set, the id is replaced by a note and the host name still prints. Without it
   // the id appears in full, so hiding has to be asked for at each call.
   const std::string hidden = Plexo::SerializeAsText(read.Get(), Plexo::TEXT_HIDE_SECRETS);
   EXPECT_NE(std::string::npos, hidden.find("(not shown)")) << hidden;
   EXPECT_EQ(std::string::npos, hidden.find("cafe-secret-1")) << hidden;
   EXPECT_NE(std::string::npos, hidden.find("h1")) << hidden;
   EXPECT_NE(std::string::npos, Plexo::SerializeAsText(read.Get(), 0).find("cafe-secret-1"));
   EXPECT_TRUE(PandlTest::DataType("zeb.SessionManager.GenericServiceTicket")->FindProperty("id")->IsSecret());
}

// A type without a class of its own prints, and is refused, under its own name.
TEST_F(SchemaDocumentsTest, GenericTypePrintsAndMismatchesUnderItsOwnName)
{
   Ref<Any> event;
   PandlTest::DataType("zeb.event.VmPoweredOnEvent")->CreateInstance(event);
   ASSERT_NE(nullptr, dynamic_cast<Zeb::Event::VmEvent*>(event.Get()));
   // The object can be used as a VmEvent, but its C++ class is not VmEvent itself, so the name has
   // to come from the descriptor.
   EXPECT_NE(typeid(Zeb::Event::VmEvent), typeid(*event.Get()));
   EXPECT_EQ("zeb.event.VmPoweredOnEvent", event->GetType()->GetName());
   // The expected name is made from that of a sibling event. Mangled names put the length before
   // the identifier: VmPoweredOffEvent has 17 characters and VmPoweredOnEvent 16, and the replaced
   // piece is 2 + 17 = 19 characters long.
   const std::string typed = Lattix::GetTypeName(typeid(Zeb::Event::VmPoweredOffEvent));
   std::string generic = typed;
   generic.replace(generic.find("17VmPoweredOffEvent"), 19, "16VmPoweredOnEvent");
   const std::string text = event->ToString();
   // Compares only the part before the address, which changes from run to run. The 4 extra
   // characters are the opening bracket and ":0x".
   EXPECT_EQ("[" + generic + ":0x", text.substr(0, generic.size() + 4)) << text;
   EXPECT_NE(std::string::npos, Plexo::SerializeAsText(event.Get(), 0).find("(zeb.event.VmPoweredOnEvent)"));

   Ref<Zeb::TaskInfo> info(Zeb::TaskInfo::Create());
   try {
      // An event is not a task reason, so the setter has to throw; the line after it is reached
      // only if the value was accepted.
      PandlTest::DataType("zeb.TaskInfo")->FindProperty("reason")->SetObject(info.Get(), event.Get());
      ADD_FAILURE() << "accepted";
   } catch (const Lattix::TypeMismatchException& error) {
      EXPECT_NE(std::string::npos, std::string(error.what()).find("found: zeb.event.VmPoweredOnEvent")) << error.what();
   }
   // A mismatch in a comparison names the type too.
   Ref<Any> other;
   // The second event has the same type as the first and differs in one text field, so the
   // inequality comes from that field and not from the type.
   PandlTest::DataType("zeb.event.VmPoweredOnEvent")->CreateInstance(other);
   PandlTest::DataType("zeb.event.VmPoweredOnEvent")
      ->FindProperty("fullFormattedMessage")
      ->SetString(static_cast<DataObject*>(other.Get()), "changed");
   EXPECT_FALSE(Plexo::AnyEquals(event.Get(), other.Get(), 0, false));
}

} // namespace

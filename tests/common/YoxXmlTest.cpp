/*
 * Checks that the agent's persisted objects survive being written as XML and read back. Builder
 * functions make four sample objects, which are serialized, put into their file layout (plain, or
 * a length word and a zlib stream) and compared after reading. A command line reader is run on the
 * same files as a child process, and its output is compared byte for byte. Further tests cover the
 * default version, the fallback from SOAP to the configuration form, texts that neither reader
 * takes, and the filter that fills in properties missing from older texts, for which the install
 * root points to a temporary directory.
 */
#include "common/YoxXml.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/InstallPaths.h"
#include "common/YoxLog.h"
#include "common/YoxQavHelpers.h"
#include "common/YoxResultFilter.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "plexo/misc/ConfigSerializeVisitor.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/schema/PlexoCoreSchema/pandl.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"

// POSIX leaves this declaration to the program; RunPellorn passes it on so that the child gets the
// same environment.
extern char** environ;

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::DataObject;

// Through the property descriptor, so the test does not hang on accessor names.
void SetField(DataObject* object, const std::string& name, Any* value)
{
   // The cast also gives null when the name is not found, so one check catches a misspelled name
   // and a property of another kind.
   const auto* property =
      dynamic_cast<const Plexo::DataProperty*>(object->GetDataObjectType()->FindProperty(name));
   // Returns from this helper only. The caller carries on with the field unset, and the test is
   // marked as failed.
   ASSERT_NE(nullptr, property) << name;
   property->SetAny(object, value);
}

Ref<DataObject> NewObject(const std::string& typeName)
{
   // The type map creates an instance by its wire name and returns it as Any. The new Ref takes a
   // reference of its own before this one goes away.
   Ref<Any> created;
   Plexo::NarrowToType<Plexo::DataObjectType>(Plexo::TypeMap::GetType(typeName))->CreateInstance(created);
   return Ref<DataObject>(Plexo::CastToDataObject(created.Get()));
}

Ref<Plexo::Array<std::string>> Strings(const std::vector<std::string>& values)
{
   Ref<Plexo::Array<std::string>> array(Plexo::Array<std::string>::Create());
   for (const std::string& value : values) {
      array->Append(value);
   }
   return array;
}

// The last character of the id also ends the second address and the MAC: "host-1" gives "fd00::1"
// and "00:50:56:00:00:01". The id must therefore not be empty and should end in a digit.
Ref<Ivex::HostInfo> NewHost(const std::string& id, const std::string& address)
{
   Ref<Ivex::HostInfo> host(Ivex::HostInfo::Create());
   host->SetHostId(id);
   host->SetHostName(id + ".cluster.test");
   host->SetSslThumbprint("AB:CD:EF:01");
   host->SetIpAddress(Strings({address, "fd00::" + id.substr(id.size() - 1)}).Get());
   host->SetMac(Strings({"00:50:56:00:00:0" + id.substr(id.size() - 1)}).Get());
   host->SetHeartbeatDatastore(Strings({"/datastores/ds-1"}).Get());
   host->SetKelpdPort(8182);
   host->SetVersion("7.0.3");
   host->SetBuild("1234567");
   host->SetHostInfoState("KNOWN");
   return host;
}

Ref<DataObject> MakeHostList()
{
   Ref<Ivex::HostList> list(Ivex::HostList::Create());
   list->SetFaultDomainId("domain-c7");
   list->SetVersion(12);
   Ref<Plexo::DataArray<Ivex::HostInfo>> hosts(Ivex::HostInfo::CreateArray());
   hosts->AppendElement(NewHost("host-1", "10.0.0.1").Get());
   hosts->AppendElement(NewHost("host-2", "10.0.0.2").Get());
   SetField(list.Get(), "host", hosts.Get());
   // The conversion to the base type takes another reference, so the object outlives the local
   // Ref.
   return Ref<DataObject>(list.Get());
}

Ref<DataObject> MakeClusterConfiguration()
{
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   Ref<Zeb::Cluster::QavConfigInfo> qav(Zeb::Cluster::QavConfigInfo::Create());
   qav->SetEnabled(true);
   qav->SetVmMonitoring("vmMonitoringOnly");
   Ref<Plexo::DataArray<Zeb::Option::OptionValue>> options(Zeb::Option::OptionValue::CreateArray());
   // The temporary vector is the range of the loop itself and therefore lives until the loop ends.
   for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
           {"qav.isolationaddress0", "10.0.0.254"}, {"qav.failureInterval", "30"}}) {
      Ref<Zeb::Option::OptionValue> option(Zeb::Option::OptionValue::Create());
      option->SetKey(pair.first);
      // The option's value can hold any type, so the string is boxed first.
      option->SetValue(Plexo::BoxValue(pair.second).Get());
      options->AppendElement(option.Get());
   }
   qav->SetOption(options.Get());
   config->SetQavConfig(qav.Get());
   SetField(config.Get(), "brxConfig", NewObject("zeb.cluster.BrxConfigInfo").Get());
   SetField(config.Get(), "vmSwapPlacement", Plexo::BoxValue(std::string("vmDirectory")).Get());
   config->SetFaultDomainId("domain-c7");
   config->SetVersion(4);
   config->SetNumRequiredAgentVms(2);
   config->SetBrxFlattenSharesEnabled(true);
   return Ref<DataObject>(config.Get());
}

Ref<Ivex::DictionaryEntry> Entry(int32_t index, const std::string& name)
{
   Ref<Ivex::DictionaryEntry> entry(Ivex::DictionaryEntry::Create());
   entry->SetIndex(index);
   entry->SetName(name);
   return entry;
}

// VM 0 may restart on hosts 0 and 2: the mask byte 0x05.
Ref<DataObject> MakeVmMetadata()
{
   Ref<Ivex::VirtualMachineMetadata> metadata(Ivex::VirtualMachineMetadata::Create());
   metadata->SetFaultDomainId("domain-c7");
   metadata->SetVersion(31);
   Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   Ref<Plexo::DataArray<Ivex::DictionaryEntry>> hosts(Ivex::DictionaryEntry::CreateArray());
   // Indexes start at 0 and names at 1, so index 2 stands for "host-3". The compatibility mask
   // below counts by index.
   for (int32_t i = 0; i < 3; ++i) {
      hosts->AppendElement(Entry(i, "host-" + std::to_string(i + 1)).Get());
   }
   Ref<Plexo::DataArray<Ivex::DictionaryEntry>> vms(Ivex::DictionaryEntry::CreateArray());
   vms->AppendElement(Entry(0, "vm-10").Get());
   dictionary->SetHosts(hosts.Get());
   dictionary->SetVms(vms.Get());
   metadata->SetDictionary(dictionary.Get());

   Ref<Ivex::VmCompatMatrix> matrix(Ivex::VmCompatMatrix::Create());
   Ref<Plexo::DataArray<Ivex::VmCompatibility>> restart(Ivex::VmCompatibility::CreateArray());
   Ref<Ivex::VmCompatibility> compatibility(Ivex::VmCompatibility::Create());
   compatibility->SetIndex(0);
   // 0x05 is 101 in binary, so bits 0 and 2 are set, which are "host-1" and "host-3" in the
   // dictionary.
   compatibility->SetCompatMask(Plexo::Binary{0x05});
   restart->AppendElement(compatibility.Get());
   matrix->SetRestartCompat(restart.Get());
   metadata->SetCompatMatrix(matrix.Get());

   Ref<Ivex::VmProtectionList> protection(Ivex::VmProtectionList::Create());
   Ref<Plexo::Array<int32_t>> protectedVms(Plexo::Array<int32_t>::Create());
   // Refers to the VM by its dictionary index, here "vm-10", and not by name.
   protectedVms->Append(0);
   protection->SetVms(protectedVms.Get());
   metadata->SetProtectionList(protection.Get());
   return Ref<DataObject>(metadata.Get());
}

Ref<DataObject> MakeKvStore()
{
   Ref<Ivex::KvStore> store(Ivex::KvStore::Create());
   store->SetFaultDomainId("domain-c7");
   store->SetVersion(9);
   Ref<Plexo::DataArray<Ivex::KeyValue>> values(Ivex::KeyValue::CreateArray());
   for (int64_t i = 1; i <= 2; ++i) {
      Ref<Ivex::KeyValue> value(Ivex::KeyValue::Create());
      value->SetKey("key-" + std::to_string(i));
      // The angle brackets and the ampersand have to be escaped in XML, so the round trip also
      // covers escaping.
      value->SetValue("value <" + std::to_string(i) + "> & more");
      value->SetVersion(i * 10);
      values->AppendElement(value.Get());
   }
   store->SetKeyValues(values.Get());
   return Ref<DataObject>(store.Get());
}

std::string LittleEndian32(uint32_t value)
{
   std::string bytes;
   // The lowest byte goes first whatever the byte order of the machine: 258, or 0x0102, gives the
   // bytes 02 01 00 00.
   for (int shift = 0; shift < 32; shift += 8) {
      bytes += static_cast<char>((value >> shift) & 0xFF);
   }
   return bytes;
}

// The persisted layout: the text's length as uint32 little-endian, then its zlib stream.
std::string CompressedFile(const std::string& text)
{
   // compressBound gives the largest size the stream can reach. The variable goes in as the
   // capacity and comes out as the number of bytes written, to which the buffer is then cut.
   uint32_t size = static_cast<uint32_t>(compressBound(text.size()));
   std::string stream(size, '\0');
   EXPECT_EQ(Z_OK, YoxQav::Compress(&stream[0], size, text.data(), static_cast<uint32_t>(text.size())));
   stream.resize(size);
   return LittleEndian32(static_cast<uint32_t>(text.size())) + stream;
}

std::string TextOfCompressedFile(const std::string& contents)
{
   // Without four bytes there is no length to read, and the loop below would run past the end.
   if (contents.size() < 4) {
      ADD_FAILURE() << "no length word";
      return "";
   }
   uint32_t length = 0;
   for (int i = 3; i >= 0; --i) {
      // Starts at the highest byte and shifts it up. The cast to uint8_t matters because a plain
      // char may be signed, and a byte such as 0x80 would then fill the upper bits with ones.
      length = (length << 8) | static_cast<uint8_t>(contents[i]);
   }
   std::string text(length, '\0');
   // Goes in as the capacity and comes out as the size produced; both must equal the stored
   // length.
   uint32_t produced = length;
   EXPECT_EQ(Z_OK, YoxQav::Uncompress(&text[0], produced, contents.data() + 4,
                                      static_cast<uint32_t>(contents.size() - 4)));
   EXPECT_EQ(length, produced);
   return text;
}

// The built tool, named by the build.
std::string PellornPath()
{
   return OVO_PELLORN_PATH;
}

// The status stays -1 when the tool could not be started or was ended by a signal, a value no exit
// code can have.
struct Printed {
   std::string out;
   int status = -1;
};

// The tool as a child process, its standard output collected in a file.
Printed RunPellorn(const OvoTest::TempDir& directory, const std::vector<std::string>& arguments)
{
   const std::string program = PellornPath();
   std::vector<std::string> words = {"pellorn"};
   words.insert(words.end(), arguments.begin(), arguments.end());
   std::vector<char*> argv;
   for (std::string& word : words) {
      // argv points into the strings of words, so that vector must not change between here and the
      // spawn. The list has to end with a null pointer.
      argv.push_back(&word[0]);
   }
   argv.push_back(nullptr);
   const std::string outPath = directory.File("pellorn.out");
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   // Opens the file as descriptor 1 in the child only, so this process keeps its own output.
   // O_TRUNC removes what an earlier run in the same directory left behind.
   posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   pid_t pid = -1;
   Printed printed;
   // Returns the error number directly instead of setting errno.
   int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
   // Comes before the check so that the actions are released on the failure path too.
   posix_spawn_file_actions_destroy(&actions);
   if (spawned != 0) {
      ADD_FAILURE() << "cannot run " << program << ": " << spawned;
      return printed;
   }
   int status = 0;
   // The child must have ended before the file is read, or the output could be incomplete; waiting
   // also reaps the process.
   EXPECT_EQ(pid, waitpid(pid, &status, 0));
   printed.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   printed.out = OvoTest::TempDir::Read(outPath);
   return printed;
}

bool Contains(const std::string& text, const std::string& part)
{
   return text.find(part) != std::string::npos;
}

class YoxXmlTest : public ::testing::Test {
protected:
   // Runs once for the suite, before any test builds an object, as the builders need the API types
   // registered.
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }

   // Belongs to the fixture object, so each test writes its files into a directory of its own.
   OvoTest::TempDir directory_;
};

struct PersistedCase {
   const char* fileName;
   // A function and not a finished object: every call builds a fresh one, so no test sees changes
   // made by another.
   std::function<Ref<DataObject>()> make;
   bool compressed;
};

// The host list is stored as plain text; the other three compressed.
const std::vector<PersistedCase>& PersistedCases()
{
   static const std::vector<PersistedCase> cases = {
      {"hostlist", MakeHostList, false},
      {"clusterconfig", MakeClusterConfiguration, true},
      {"vmmetadata", MakeVmMetadata, true},
      {"kvstore", MakeKvStore, true},
   };
   return cases;
}

TEST_F(YoxXmlTest, PersistedObjectsComeBackEqualFromTheirFiles)
{
   for (const PersistedCase& c : PersistedCases()) {
      SCOPED_TRACE(c.fileName);
      Ref<DataObject> original = c.make();
      // The version is given explicitly, so the text does not depend on the default that another
      // test checks.
      const std::string text = Yox::SerializeObjectToXml(original.Get(), Yox::GetDefaultVersion());
      ASSERT_FALSE(text.empty());
      const std::string path = directory_.Write(c.fileName, c.compressed ? CompressedFile(text) : text);

      const std::string contents = OvoTest::TempDir::Read(path);
      const std::string read = c.compressed ? TextOfCompressedFile(contents) : contents;
      EXPECT_EQ(text, read);
      // With true as the second argument a read error arrives as an exception that carries its
      // reason, not as a bare null.
      Ref<DataObject> back = Yox::DeserializeObjectFromXml(read, true);
      ASSERT_TRUE(back) << read;
      // Checked apart from the values, because the text alone decides which type is created.
      EXPECT_EQ(original->GetType(), back->GetType());
      EXPECT_TRUE(original->Equals(back.Get(), false)) << read << "\n"
                                                       << Yox::SerializeObjectToXml(back.Get());
   }
}

TEST_F(YoxXmlTest, TheReaderToolPrintsTheLengthAndTheText)
{
   for (const PersistedCase& c : PersistedCases()) {
      if (!c.compressed) {
         continue;
      }
      SCOPED_TRACE(c.fileName);
      const std::string text = Yox::SerializeObjectToXml(c.make().Get(), Yox::GetDefaultVersion());
      const std::string path = directory_.Write(c.fileName, CompressedFile(text));
      Printed printed = RunPellorn(directory_, {path});
      EXPECT_EQ(0, printed.status);
      // The tool prints the length of the uncompressed text, the text itself, and a closing
      // newline.
      EXPECT_EQ(std::to_string(text.size()) + "\n" + text + "\n", printed.out);
   }

   const std::string text = Yox::SerializeObjectToXml(MakeVmMetadata().Get(), Yox::GetDefaultVersion());
   // The mask byte 0x05 is "BQ==" in base64. This makes sure that the replacement below finds it.
   ASSERT_TRUE(Contains(text, "<compatMask>BQ==</compatMask>")) << text;
   const std::string path = directory_.Write("vmmetadata", CompressedFile(text));
   for (const char* option : {"-e", "--expand-compatlist"}) {
      SCOPED_TRACE(option);
      Printed printed = RunPellorn(directory_, {option, path});
      EXPECT_EQ(0, printed.status);
      std::string expanded = text;
      // Bits 0 and 2 become the list "0,2". The printed length remains that of the stored text,
      // although the expanded one is a character shorter, and no newline is expected after the
      // text in this mode.
      expanded.replace(expanded.find("BQ=="), 4, "0,2");
      EXPECT_EQ(std::to_string(text.size()) + "\n" + expanded, printed.out);
   }
}

TEST_F(YoxXmlTest, WithoutAVersionTheAgentPackagesCurrentOneIsUsed)
{
   Plexo::Version* version = Yox::GetDefaultVersion();
   ASSERT_NE(nullptr, version);
   EXPECT_EQ("ivex.version.version1", version->GetName());
   Ref<DataObject> store = MakeKvStore();
   EXPECT_EQ(Yox::SerializeObjectToXml(store.Get(), version), Yox::SerializeObjectToXml(store.Get()));
}

// A field that only a feature version of the host API knows is left out of the agent's current version.
TEST_F(YoxXmlTest, FeatureVersionFieldsAreLeftOutOfTheCurrentVersion)
{
   Ref<DataObject> config = MakeClusterConfiguration();
   Ref<DataObject> nas = NewObject("zeb.cluster.NasDatastoreConfigInfo");
   // The braces make the value an int32_t explicitly, since the boxed type must fit the property.
   SetField(nas.Get(), "currentVersion", Plexo::BoxValue(int32_t{3}).Get());
   SetField(config.Get(), "nasConfig", nas.Get());

   const std::string current = Yox::SerializeObjectToXml(config.Get());
   EXPECT_FALSE(Contains(current, "nasConfig")) << current;
   Ref<DataObject> back = Yox::DeserializeObjectFromXml(current, true);
   ASSERT_TRUE(back);
   Ref<Any> value;
   // Reads the property by name from the object that came back; a null value means it was never
   // set.
   Plexo::GetPropertyObject(back->GetDataObjectType()->FindProperty("nasConfig"), back.Get(), value);
   EXPECT_FALSE(value);
   // Compared with a newly built configuration, because config itself now has the extra field.
   EXPECT_TRUE(MakeClusterConfiguration()->Equals(back.Get(), false));

   Plexo::Version* development = OvoTest::FindApiVersion("ivex.version.unstable");
   ASSERT_NE(nullptr, development);
   // The same object written for the development version keeps the field, so its absence above
   // comes from the version and not from the object.
   const std::string withFeatures = Yox::SerializeObjectToXml(config.Get(), development);
   EXPECT_TRUE(Contains(withFeatures, "<nasConfig>")) << withFeatures;
   Ref<DataObject> full = Yox::DeserializeObjectFromXml(withFeatures, true);
   ASSERT_TRUE(full);
   EXPECT_TRUE(config->Equals(full.Get(), false));
}

TEST_F(YoxXmlTest, NullAndTheEmptyTextStandForEachOther)
{
   EXPECT_EQ("", Yox::SerializeObjectToXml(nullptr));
   EXPECT_EQ("", Yox::SerializeObjectToXml(nullptr, Yox::GetDefaultVersion()));
   for (bool rethrow : {false, true}) {
      // Empty text is a valid way to store null and not an error, so even with rethrow set nothing
      // is thrown.
      EXPECT_FALSE(Yox::DeserializeObjectFromXml("", rethrow));
   }
}

// The configuration form: every property a key under "val", with the type names beside the values.
std::string ConfigurationText(const DataObject* object, const std::string& node)
{
   // The configuration is created on this string, and Save writes the tree back into it. Without
   // the Save the caller would get the empty root.
   std::string text = "<ConfigRoot></ConfigRoot>";
   Ref<Lattix::Service::Config> config;
   Lattix::Service::CreateXmlConfigFromString(text, config);
   config->Load();
   Ref<Lattix::Service::Config::View> view;
   config->GetView(node, view);
   Plexo::SerializeToConfig(object, view.Get(), "", false);
   config->Save();
   return text;
}

TEST_F(YoxXmlTest, ATextTheSoapReaderRefusesIsReadAsConfiguration)
{
   OvoTest::CapturedLog log;
   // The reason for the SOAP reader's refusal is looked for in the log below, so the logger's
   // level is set to verbose before any text is read.
   OvoTest::RaisedLogLevel verbose(YoxLog::GetUtilExLogger(), Lattix::Service::LOG_VERBOSE);
   for (const PersistedCase& c : PersistedCases()) {
      SCOPED_TRACE(c.fileName);
      Ref<DataObject> original = c.make();
      const std::string text = ConfigurationText(original.Get(), "val");
      // Makes sure that the text really has the configuration form, so the fallback is what gets
      // tested.
      ASSERT_TRUE(Contains(text, "<val>")) << text;
      Ref<DataObject> back = Yox::DeserializeObjectFromXml(text, true);
      ASSERT_TRUE(back) << text;
      EXPECT_TRUE(original->Equals(back.Get(), false)) << text;
   }
   EXPECT_TRUE(Contains(log.Text(), "Failed to deserialize object using SOAP deserializer: ")) << log.Text();
   EXPECT_TRUE(Contains(log.Text(), "sub=UtilEx")) << log.Text();
}

TEST_F(YoxXmlTest, TextsOfNeitherKindGiveNullOrTheirException)
{
   // The array is stored as string[], while keyValues takes KeyValue objects. The text is
   // well-formed and names a known type, so it fails only when the property is filled.
   const std::string wrongArray =
      "<ConfigRoot><val><_type>ivex.KvStore</_type><faultDomainId>d</faultDomainId><version>1</version>"
      "<keyValues><_type>string[]</_type><_length>1</_length><e>x</e></keyValues></val></ConfigRoot>";
   // Deeper than the SOAP reader takes, and than any stack converts.
   std::string deep = "<ConfigRoot><val>";
   // The text is well-formed, with as many closing tags as opening ones, so its depth is the only
   // thing that can be refused.
   for (int i = 0; i < 1000000; ++i) {
      deep += "<a>";
   }
   for (int i = 0; i < 1000000; ++i) {
      deep += "</a>";
   }
   deep += "</val></ConfigRoot>";
   struct Case {
      const char* name;
      std::string text;
      const char* logged;
      bool throws;
   };
   // The last column tells whether an exception is expected with rethrow set. A text that can't be
   // loaded as configuration throws, while a stored type that does not fit is logged and gives
   // null either way. In "no val node" the object is stored under "value", a name the reader does
   // not look for.
   const Case cases[] = {
      {"plain words", "neither soap nor configuration", "Failed to load XMLStringConfig ", true},
      {"unclosed element", "<ConfigRoot><val>", "Failed to load XMLStringConfig ", true},
      {"no val node", ConfigurationText(MakeKvStore().Get(), "value"), "Failed to load XMLStringConfig ", true},
      {"stored type does not fit", wrongArray, "Failed to deserialize object using Config deserializer: ", false},
      {"nested a million deep", deep, "Failed to load XMLStringConfig ", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      OvoTest::RaisedLogLevel verbose(YoxLog::GetUtilExLogger(), Lattix::Service::LOG_VERBOSE);
      // Without rethrow every case must give null and leave both reasons in the log: the SOAP
      // reader's first, then that of the configuration reader.
      EXPECT_FALSE(Yox::DeserializeObjectFromXml(c.text, false));
      EXPECT_TRUE(Contains(log.Text(), "Failed to deserialize object using SOAP deserializer: ")) << log.Text();
      EXPECT_TRUE(Contains(log.Text(), c.logged)) << log.Text();
      if (c.throws) {
         EXPECT_THROW(Yox::DeserializeObjectFromXml(c.text, true), Lattix::Exception);
      } else {
         EXPECT_FALSE(Yox::DeserializeObjectFromXml(c.text, true));
      }
   }
}

class YoxXmlFilterTest : public YoxXmlTest {
protected:
   void SetUp() override
   {
      // The install root is shared by the whole process, so the old value is kept for TearDown;
      // otherwise later tests would look into this test's directory.
      savedRoot_ = GetDefaultInstallRoot();
      SetDefaultInstallRoot(directory_.Path());
   }
   void TearDown() override { SetDefaultInstallRoot(savedRoot_); }

   std::string savedRoot_;
};

// An older peer's text lacks properties its version does not have; the installed filter supplies them.
TEST_F(YoxXmlFilterTest, PendingPropertiesOfAnOlderTextArePatched)
{
   Ref<Plexo::DataArray<Plexo::KeyAnyValue>> table(Plexo::KeyAnyValue::CreateArray());
   Ref<Plexo::KeyAnyValue> runSupported(Plexo::KeyAnyValue::Create());
   // A row is keyed by type name and property name with a slash between them, and its value is
   // what the property gets when the text lacks it.
   runSupported->SetKey("zeb.vm.ConfigOptionDescriptor/runSupported");
   runSupported->SetValue(Plexo::BoxValue(true).Get());
   table->AppendElement(runSupported.Get());
   directory_.Write("yoxResultFilter.xml", Plexo::SerializeToXmlString(table.Get(), 4096, Yox::GetDefaultVersion()));
   // Must come after the table has been written under the install root, and before any text is
   // read that relies on it.
   ASSERT_TRUE(YoxResultFilter::Init());

   Ref<Zeb::Host::NasDatastoreInfo> nas(Zeb::Host::NasDatastoreInfo::Create());
   nas->SetName("ds-1");
   nas->SetUrl("ds:///datastores/ds-1/");
   nas->SetFreeSpace(1000);
   nas->SetMaxFileSize(2199023255552);
   // Deliberately unlike the maximum file size, so the value found after reading shows where it
   // came from.
   nas->SetMaxMemoryFileSize(1);
   const std::string datastoreText =
      Yox::SerializeObjectToXml(nas.Get(), OvoTest::FindApiVersion("zeb.version.version9"));
   EXPECT_FALSE(Contains(datastoreText, "maxMemoryFileSize")) << datastoreText;
   Ref<DataObject> datastore = Yox::DeserializeObjectFromXml(datastoreText, true);
   ASSERT_TRUE(datastore) << datastoreText;
   // The older text has no such field, so the 1 is lost, and the property comes back with the
   // value of maxFileSize.
   EXPECT_EQ(2199023255552, Plexo::NarrowToType<Zeb::Datastore::Info>(datastore.Get())->GetMaxMemoryFileSize());

   Ref<Zeb::Vm::ConfigOptionDescriptor> descriptor(Zeb::Vm::ConfigOptionDescriptor::Create());
   descriptor->SetKey("config-13");
   descriptor->SetCreateSupported(true);
   descriptor->SetDefaultConfigOption(true);
   const std::string descriptorText =
      Yox::SerializeObjectToXml(descriptor.Get(), OvoTest::FindApiVersion("zeb.version.version7"));
   Ref<DataObject> read = Yox::DeserializeObjectFromXml(descriptorText, true);
   ASSERT_TRUE(read) << descriptorText;
   auto* readDescriptor = Plexo::NarrowToType<Zeb::Vm::ConfigOptionDescriptor>(read.Get());
   // The table written above has no row for upgradeSupported, yet it must come back true;
   // runSupported is the one property with a row.
   EXPECT_TRUE(readDescriptor->GetUpgradeSupported());
   EXPECT_TRUE(readDescriptor->GetRunSupported());
}

} // namespace

#include "plexo/soap/SoapBinding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/XmlNode.h"
#include "plexo/misc/ScratchStringWriter.h"
#include "plexo/misc/ValueText.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/SupportedVersion.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/plexo/soap/BindingTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::MethodArguments;
using Plexo::Soap::SoapBinding;

// The answer documents live beside this file; OVO_UPDATE_GOLDEN=1 rewrites them.
std::string GoldenPath(const std::string& name)
{
   return std::string(OVO_SOURCE_DIR) + "/tests/plexo/soap/golden/" + name;
}

::testing::AssertionResult MatchesGolden(const std::string& name, const std::string& text)
{
   if (std::getenv("OVO_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(GoldenPath(name), std::ios::binary) << text;
   }
   std::ifstream file(GoldenPath(name), std::ios::binary);
   if (!file) {
      return ::testing::AssertionFailure() << "no golden file " << name << "; written:\n" << text;
   }
   std::stringstream golden;
   golden << file.rdbuf();
   if (golden.str() != text) {
      return ::testing::AssertionFailure() << name << " differs; written:\n" << text << "\nexpected:\n"
                                           << golden.str();
   }
   return ::testing::AssertionSuccess();
}

Plexo::ManagedObjectType* ManagedType(const char* name)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::TypeMap::GetType(name));
}

Plexo::ManagedMethod* Method(const char* name)
{
   return ManagedType("bindtest.Machine")->GetMethod(name);
}

Plexo::ManagedMethod* Accessor(const char* property)
{
   return ManagedType("bindtest.Machine")->FindProperty(property)->GetAccessor();
}

Ref<Plexo::MoRef> Machine(const char* id = "m-1")
{
   return Plexo::MoRef::Create(ManagedType("bindtest.Machine"), id);
}

Plexo::Version* V1() { return BindingTest::VersionNamed("bindtest.version.version1"); }
Plexo::Version* V2() { return BindingTest::VersionNamed("bindtest.version.version2"); }

Ref<BindTest::Record> MakeRecord(const std::string& text)
{
   Ref<BindTest::Record> record(BindTest::Record::Create());
   record->SetText(text);
   record->SetNumbers(Plexo::Array<int32_t>::FromList({1, -2}));
   record->SetOwner(Machine("m-2").Get());
   return record;
}

// What a refused call threw: the fault's wire type and message.
std::string Outcome(const std::function<void()>& call)
{
   try {
      call();
      return "ok";
   } catch (const Plexo::MethodFault::Exception& error) {
      const Plexo::MethodFault* fault = error.GetFault();
      std::string text = fault->GetType()->GetWsdlName() + ": " + fault->GetMessage();
      if (auto* systemError = dynamic_cast<const Plexo::Fault::SystemError*>(fault)) {
         text += " (" + systemError->GetReason() + ")";
      }
      if (auto* notFound = dynamic_cast<const Plexo::Fault::MethodNotFound*>(fault)) {
         text += " (" + notFound->GetReceiver()->ToString() + ", " + notFound->GetMethod() + ")";
      }
      return text;
   }
}

class SoapBindingTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { BindingTest::StartTypes(); }

   void SetUp() override
   {
      logger_ = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("SoapBindingTest");
      logger_->level = Lattix::Service::LOG_TRIVIA;
   }

   Ref<SoapBinding> Binding(Plexo::Version* version = V1(), const std::string& serverGuid = "")
   {
      return Ref<SoapBinding>(new SoapBinding(version, logger_.Get(), "peer-1", serverGuid));
   }

   std::string Request(const Plexo::ManagedMethod* method, const MethodArguments& arguments, bool asTask,
                       Plexo::Version* version = V1())
   {
      std::string text;
      Lattix::ScratchStringWriter writer(text);
      Binding(version)->SerializeRequest(method, Machine().Get(), arguments, asTask, &writer);
      return text;
   }

   std::string Response(const Plexo::ManagedMethod* method, const Any* result, bool synchronous)
   {
      std::string text;
      Lattix::ScratchStringWriter writer(text);
      Binding()->SerializeResponse(&writer, method, result, synchronous);
      return text;
   }

   std::string FaultDocument(const Plexo::MethodFault* fault, const Plexo::ManagedMethod* method,
                             Plexo::Version* version = V1())
   {
      std::string text;
      Lattix::ScratchStringWriter writer(text);
      Plexo::Soap::WriteFaultDocument(&writer, version, method, fault, "", logger_.Get());
      return text;
   }

   Ref<Lattix::Service::Logger> logger_;
};

TEST_F(SoapBindingTest, WritesTheGoldenDocuments)
{
   Ref<BindTest::Fault::Declared> declared(BindTest::Fault::Declared::Create());
   declared->SetCode(7);
   declared->SetMessage("code <7> & \"more\"");
   Ref<BindTest::Fault::LaterDeclared> laterDeclared(BindTest::Fault::LaterDeclared::Create());
   laterDeclared->SetCode(8);
   laterDeclared->SetExtra("only in 2.0");
   laterDeclared->SetMessage("later");
   Ref<BindTest::Fault::LaterInvalid> laterInvalid(BindTest::Fault::LaterInvalid::Create());
   laterInvalid->SetInvalidProperty("spec.name");
   laterInvalid->SetMessage("bad name");
   Ref<BindTest::Fault::Stray> stray(BindTest::Fault::Stray::Create());
   stray->SetMessage("stray");
   Ref<Plexo::Fault::InvalidRequest> invalidRequest(Plexo::Fault::InvalidRequest::Create());
   invalidRequest->SetMessage("no method");
   Ref<Any> task(Plexo::MoRef::Create(ManagedType("bindtest.Task"), "task-9").Get());

   struct Case {
      const char* golden;
      std::function<std::string()> write;
   };
   const Case cases[] = {
      // A task method by its plain name answers with the task's result.
      {"PowerOnMachineRequest.xml", [&] { return Request(Method("powerOn"), {Plexo::BoxValue<bool>(true)}, false); }},
      {"PowerOnMachineResponse.xml",
       [&] { return Response(Method("powerOn"), Plexo::BoxValue<int32_t>(42).Get(), true); }},
      {"PowerOnMachine_TaskRequest.xml",
       [&] { return Request(Method("powerOn"), {Plexo::BoxValue<bool>(false)}, true); }},
      {"PowerOnMachine_TaskResponse.xml", [&] { return Response(Method("powerOn"), task.Get(), false); }},
      {"FetchRequest.xml", [&] { return Request(Accessor("label"), {}, false); }},
      {"FetchResponse.xml",
       [&] {
          Ref<Any> tags(Plexo::Array<std::string>::FromList({"a", "b"}));
          return Response(Accessor("tags"), tags.Get(), true);
       }},
      {"ConfigureMachineRequest.xml",
       [&] {
          return Request(Method("configure"),
                         {Plexo::BoxValue<std::string>("<&'\"\x07>"),
                          Ref<Any>(Plexo::Array<int32_t>::FromList({3, 4})), Ref<Any>(MakeRecord("r").Get()),
                          Plexo::BoxValue<std::string>("pw"), nullptr},
                         false);
       }},
      {"ConfigureMachineResponse.xml",
       [&] { return Response(Method("configure"), MakeRecord("done").Get(), true); }},
      {"ResetMachineResponse.xml", [&] { return Response(Method("reset"), nullptr, true); }},
      {"FaultDeclared.xml", [&] { return FaultDocument(declared.Get(), Method("configure")); }},
      {"FaultLaterDeclaredIn2.xml", [&] { return FaultDocument(laterDeclared.Get(), Method("configure"), V2()); }},
      // Types the version does not know go as their nearest base.
      {"FaultLaterDeclaredIn1.xml", [&] { return FaultDocument(laterDeclared.Get(), Method("configure")); }},
      {"FaultLaterInvalidIn1.xml", [&] { return FaultDocument(laterInvalid.Get(), Method("reset")); }},
      {"FaultStray.xml", [&] { return FaultDocument(stray.Get(), Method("configure")); }},
      {"FaultDeclaredUndeclared.xml", [&] { return FaultDocument(declared.Get(), Method("reset")); }},
      {"FaultWithoutMethod.xml", [&] { return FaultDocument(invalidRequest.Get(), nullptr); }},
   };
   for (const Case& c : cases) {
      EXPECT_TRUE(MatchesGolden(c.golden, c.write()));
   }
}

TEST_F(SoapBindingTest, FaultDocumentLogsUndeclaredFaults)
{
   Ref<BindTest::Fault::Stray> stray(BindTest::Fault::Stray::Create());
   Ref<BindTest::Fault::Declared> declared(BindTest::Fault::Declared::Create());
   OvoTest::CapturedLog log;
   FaultDocument(stray.Get(), Method("configure"));
   FaultDocument(declared.Get(), nullptr);
   FaultDocument(declared.Get(), Method("configure"));
   std::string text = log.Text();
   EXPECT_NE(std::string::npos,
             text.find("Method bindtest.Machine.configure threw undeclared fault of type bindtest.fault.Stray"))
      << text;
   EXPECT_NE(std::string::npos, text.find("Method Unknown threw undeclared fault of type bindtest.fault.Declared"))
      << text;
   EXPECT_EQ(std::string::npos, text.find("Method bindtest.Machine.configure threw undeclared fault of type "
                                          "bindtest.fault.Declared"))
      << text;
}

TEST_F(SoapBindingTest, RequestWriterRefusals)
{
   EXPECT_EQ("InvalidRequest: Method \"later\" is not defined in version \"bindtest.version.version1\".",
             Outcome([&] { Request(Method("later"), {}, false); }));
   EXPECT_EQ("InvalidRequest: ", Outcome([&] { Request(Method("powerOn"), {}, false); }));
   EXPECT_EQ("ok", Outcome([&] { Request(Method("later"), {}, false, V2()); }));
}

TEST_F(SoapBindingTest, RequestLogHidesSecretParameters)
{
   OvoTest::CapturedLog log;
   Request(Method("configure"),
           {Plexo::BoxValue<std::string>("n"), nullptr, nullptr, Plexo::BoxValue<std::string>("hunter2"), nullptr},
           false);
   // A secret of another kind, and a password the schema does not mark, neither.
   Request(Method("logIn"), {Plexo::BoxValue<std::string>("hunter3"), Plexo::BoxValue(Plexo::Binary{0x68, 0x34})},
           false);
   std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Sending soap request to [peer-1]: configure {")) << text;
   EXPECT_NE(std::string::npos, text.find(" | secret: (not shown)")) << text;
   EXPECT_NE(std::string::npos, text.find(" | userPassword: (not shown) | key: (not shown)}")) << text;
   for (const char* hidden : {"hunter2", "hunter3", "aDQ=", "0x68"}) {
      EXPECT_EQ(std::string::npos, text.find(hidden)) << hidden << " in " << text;
   }
}

TEST_F(SoapBindingTest, ResponseLogShowsNoBody)
{
   const std::string ns = std::string(BindingTest::XSI) + " xmlns=\"urn:bindtest\"";
   const std::string refused = "<IdentifyMachineResponse" + ns +
                               "><returnval xsi:type=\"xsd:int\">hunter2</returnval></IdentifyMachineResponse>";
   const std::string read = "<ListNamesResponse" + ns + "><returnval>hunter3</returnval></ListNamesResponse>";
   OvoTest::CapturedLog log;
   Ref<Any> result;
   EXPECT_EQ("SystemError:  (Error formatting number)", Outcome([&] {
                Binding()->DeserializeResponse(Method("identify"), BindingTest::Parse(refused)->GetRootElement(),
                                               result);
             }));
   Binding()->DeserializeResponse(Method("listNames"), BindingTest::Parse(read)->GetRootElement(), result);
   std::string text = log.Text();
   // Continued lines of a log record begin with "--> ".
   for (const char* line : {"Soap response body:\n--> (", "Soap response for bindtest.Machine.listNames\n--> ("}) {
      size_t at = text.find(line);
      ASSERT_NE(std::string::npos, at) << line << " not in " << text;
      at += std::strlen(line);
      std::string rest = text.substr(at, text.find('\n', at) - at);
      EXPECT_EQ(" bytes, not shown)", rest.substr(rest.find_first_not_of("0123456789"))) << text;
   }
   EXPECT_NE(std::string::npos, text.find("Exception in DeserializeObj: Error formatting number")) << text;
   EXPECT_EQ(std::string::npos, text.find("hunter")) << text;
}

struct ReadRequest {
   std::string outcome;
   Plexo::ManagedMethod* method = nullptr;
   Ref<Plexo::MoRef> target;
   MethodArguments arguments;
   bool synchronous = false;
};

ReadRequest ReadRequestBody(SoapBinding* binding, const std::string& body, bool synchronousBefore = false)
{
   ReadRequest read;
   read.synchronous = synchronousBefore;
   read.outcome = Outcome([&] {
      Ref<Lattix::Xml::Document> document = BindingTest::Parse(body);
      binding->DeserializeRequest(document->GetRootElement(), read.method, read.target, read.arguments,
                                  read.synchronous);
   });
   return read;
}

TEST_F(SoapBindingTest, ReadsRequestElements)
{
   const std::string ns = std::string(BindingTest::XSI) + " xmlns=\"urn:bindtest\"";
   const std::string self = "<_this type=\"BindMachine\">m-1</_this>";
   struct Case {
      std::string body;
      std::string outcome;
      const char* method;
      bool synchronous;
      std::vector<std::string> arguments;
   };
   const Case cases[] = {
      {"<PowerOnMachine" + ns + ">" + self + "<force>true</force></PowerOnMachine>", "ok", "powerOn", true,
       {"true"}},
      {"<PowerOnMachine_Task" + ns + ">" + self + "<force>0</force></PowerOnMachine_Task>", "ok", "powerOn", false,
       {"false"}},
      {"<Fetch" + ns + ">" + self + "<prop>label</prop></Fetch>", "ok", "GetLabel", true, {}},
      {"<Fetch" + ns + ">" + self + "</Fetch>", "InvalidRequest: ", nullptr, false, {}},
      {"<Fetch" + ns + ">" + self + "<prop>label</prop><prop>tags</prop></Fetch>", "InvalidRequest: ", nullptr, false,
       {}},
      {"<Fetch" + ns + ">" + self + "<prop>nothing</prop></Fetch>", "InvalidRequest: ", nullptr, false, {}},
      // Repeated elements are one array; absent optional arrays are empty.
      {"<ConfigureMachine" + ns + ">" + self +
          "<name>n</name><sizes>1</sizes><sizes>2</sizes><secret xsi:nil=\"true\"/></ConfigureMachine>",
       "ok", "configure", true, {"\"n\"", "[1, 2]", "", "", ""}},
      {"<ConfigureMachine" + ns + ">" + self + "<name>n</name></ConfigureMachine>", "ok", "configure", true,
       {"\"n\"", "[]", "", "", ""}},
      {"<ConfigureMachine" + ns + ">" + self + "<sizes>1</sizes></ConfigureMachine>", "InvalidRequest: name",
       nullptr, false, {}},
      {"<ConfigureMachine" + ns + ">" + self + "<name xsi:nil=\"1\">n</name></ConfigureMachine>",
       "InvalidRequest: name", nullptr, false, {}},
      // An element after the last parameter, or one only the next version knows.
      {"<ConfigureMachine" + ns + ">" + self + "<name>n</name><extra>1</extra></ConfigureMachine>",
       "InvalidRequest: ", nullptr, false, {}},
      {"<ConfigureMachine" + ns + ">" + self + "<name>n</name><hint>h</hint></ConfigureMachine>",
       "InvalidRequest: ", nullptr, false, {}},
      {"<ConfigureMachine" + ns + ">" + self + "<sizes>1</sizes><name>n</name></ConfigureMachine>",
       "InvalidRequest: name", nullptr, false, {}},
      {"<PowerOnMachine" + ns + ">" + self + "<force>maybe</force></PowerOnMachine>",
       "InvalidRequest: Type Mismatch: expected: boolean, found: maybe", nullptr, false, {}},
      {"<ConfigureMachine" + ns + ">" + self + "<name>n</name><record><numbers>1</numbers></record></ConfigureMachine>",
       "InvalidRequest: string.text", nullptr, false, {}},
      {"<NoSuchMethod" + ns + ">" + self + "</NoSuchMethod>",
       "MethodNotFound:  (bindtest.Machine:m-1, NoSuchMethod)", nullptr, false, {}},
      {"<LaterCall" + ns + ">" + self + "</LaterCall>", "MethodNotFound:  (bindtest.Machine:m-1, LaterCall)", nullptr,
       false, {}},
      {"<PowerOnMachine" + ns + "><x/>" + self + "<force>true</force></PowerOnMachine>", "InvalidRequest: ",
       nullptr, false, {}},
      {"<PowerOnMachine" + ns + "/>", "InvalidRequest: ", nullptr, false, {}},
      {"<PowerOnMachine" + ns + "><_this>m-1</_this><force>true</force></PowerOnMachine>", "InvalidRequest: type",
       nullptr, false, {}},
   };
   for (const Case& c : cases) {
      ReadRequest read = ReadRequestBody(Binding().Get(), c.body, true);
      ASSERT_EQ(c.outcome, read.outcome) << c.body;
      if (c.method == nullptr) {
         continue;
      }
      EXPECT_EQ(c.method, read.method->GetName()) << c.body;
      EXPECT_EQ("bindtest.Machine:m-1", read.target->ToString());
      EXPECT_EQ(c.synchronous, read.synchronous) << c.body;
      ASSERT_EQ(c.arguments.size(), read.arguments.size()) << c.body;
      for (size_t i = 0; i < c.arguments.size(); ++i) {
         std::string text = read.arguments[i].Get() == nullptr
                               ? ""
                               : Plexo::SerializeAsText(read.arguments[i].Get(), Plexo::TEXT_SINGLE_LINE |
                                                                                    Plexo::TEXT_NO_TYPE_NAMES);
         EXPECT_EQ(c.arguments[i], text) << c.body << " argument " << i;
      }
   }

   // "Fetch" leaves the synchronous flag as it was.
   ReadRequest fetched = ReadRequestBody(Binding().Get(), "<Fetch" + ns + ">" + self + "<prop>label</prop></Fetch>");
   EXPECT_FALSE(fetched.synchronous);
}

TEST_F(SoapBindingTest, RequestsReadBackAsWritten)
{
   // Control bytes travel as percent escapes, which the tree reader leaves as they are.
   MethodArguments arguments = {Plexo::BoxValue<std::string>("<&'\"\t>"),
                                Ref<Any>(Plexo::Array<int32_t>::FromList({3, 4})), Ref<Any>(MakeRecord("r").Get()),
                                Plexo::BoxValue<std::string>("pw"), Plexo::BoxValue<std::string>("h")};
   std::string text = Request(Method("configure"), arguments, false, V2());
   ReadRequest read = ReadRequestBody(Binding(V2()).Get(), text);
   ASSERT_EQ("ok", read.outcome) << text;
   EXPECT_EQ(Method("configure"), read.method);
   ASSERT_EQ(arguments.size(), read.arguments.size());
   for (size_t i = 0; i < arguments.size(); ++i) {
      EXPECT_TRUE(Plexo::AnyEquals(arguments[i].Get(), read.arguments[i].Get(), 0, false)) << text << " " << i;
   }
}

TEST_F(SoapBindingTest, ReadsResponseElements)
{
   const std::string ns = std::string(BindingTest::XSI) + " xmlns=\"urn:bindtest\"";
   struct Case {
      Plexo::ManagedMethod* method;
      std::string body;
      std::string outcome;
      std::string result;
   };
   const Case cases[] = {
      {Method("listNames"), "<ListNamesResponse" + ns + "/>", "ok", "[]"},
      {Method("listNames"), "<ListNamesResponse" + ns + "><returnval>a</returnval><returnval>b</returnval>"
                            "</ListNamesResponse>",
       "ok", "[\"a\", \"b\"]"},
      {Method("configure"), "<ConfigureMachineResponse" + ns + "/>", "ok", "(absent)"},
      {Method("reset"), "<ResetMachineResponse" + ns + "/>", "ok", "(absent)"},
      {Method("identify"), "<IdentifyMachineResponse" + ns + "/>", "SystemError:  (Invalid response)", ""},
      {Method("identify"), "<IdentifyMachineResponse" + ns + "><returnval xsi:type=\"xsd:long\">5</returnval>"
                           "</IdentifyMachineResponse>",
       "ok", "5"},
      // The response of a task method is the task reference.
      {Method("powerOn"), "<PowerOnMachine_TaskResponse" + ns + "/>", "SystemError:  (Invalid response)", ""},
      {Method("powerOn"), "<PowerOnMachine_TaskResponse" + ns + "><returnval type=\"BindTask\">t-1</returnval>"
                          "</PowerOnMachine_TaskResponse>",
       "ok", "'bindtest.Task:t-1'"},
      {Method("powerOn"), "<PowerOnMachineResponse" + ns + "><returnval>1</returnval></PowerOnMachineResponse>",
       "SystemError:  (Invalid response)", ""},
      {Method("listNames"), "<ConfigureMachineResponse" + ns + "/>", "SystemError:  (Invalid response)", ""},
      {Method("identify"), "<IdentifyMachineResponse" + ns + "><returnval xsi:type=\"xsd:int\">x</returnval>"
                           "</IdentifyMachineResponse>",
       "SystemError:  (Error formatting number)", ""},
      // A fetched name arrives as text and becomes the name it stands for.
      {Accessor("kinds"), "<FetchResponse" + ns + "><returnval xsi:type=\"ArrayOfString\"><string>BindMachine"
                          "</string><string>NoSuch</string></returnval></FetchResponse>",
       "ok", "[\"bindtest.Machine\", \"NoSuch\"]"},
      {Accessor("calls"), "<FetchResponse" + ns + "><returnval xsi:type=\"ArrayOfString\"><string>ConfigureMachine"
                          "</string></returnval></FetchResponse>",
       "ok", "[\"bindtest.Machine.configure\"]"},
      {Accessor("label"), "<FetchResponse" + ns + "><returnval>plain</returnval></FetchResponse>", "ok",
       "\"plain\""},
   };
   for (const Case& c : cases) {
      Ref<Any> result;
      std::string outcome = Outcome([&] {
         Ref<Lattix::Xml::Document> document = BindingTest::Parse(c.body);
         Binding()->DeserializeResponse(c.method, document->GetRootElement(), result);
      });
      ASSERT_EQ(c.outcome, outcome) << c.body;
      if (outcome != "ok") {
         continue;
      }
      std::string text = result.Get() == nullptr ? "(absent)"
                                                 : Plexo::SerializeAsText(result.Get(), Plexo::TEXT_SINGLE_LINE |
                                                                                           Plexo::TEXT_NO_TYPE_NAMES);
      EXPECT_EQ(c.result, text) << c.body;
   }
   Ref<Any> result;
   EXPECT_EQ("SystemError:  (Invalid response)",
             Outcome([&] { Binding()->DeserializeResponse(Method("reset"), nullptr, result); }));
}

TEST_F(SoapBindingTest, ResponsesReadBackAsWritten)
{
   Ref<Any> task(Plexo::MoRef::Create(ManagedType("bindtest.Task"), "task-9").Get());
   Ref<Any> record(MakeRecord("done").Get());
   Ref<Any> kinds(Plexo::Array<Plexo::TypeName>::FromList({Plexo::TypeName("bindtest.Record")}));
   struct Case {
      Plexo::ManagedMethod* method;
      Any* value;
   };
   const Case cases[] = {
      {Method("powerOn"), task.Get()},
      {Method("configure"), record.Get()},
      {Accessor("kinds"), kinds.Get()},
   };
   for (const Case& c : cases) {
      std::string text = Response(c.method, c.value, false);
      Ref<Lattix::Xml::Document> document = BindingTest::Parse(text);
      Ref<Any> read;
      Binding()->DeserializeResponse(c.method, document->GetRootElement(), read);
      EXPECT_TRUE(Plexo::AnyEquals(c.value, read.Get(), 0, false)) << text;
   }
}

TEST_F(SoapBindingTest, ResponseKeepsTheRequiredFieldsThePeerLacks)
{
   // The first release knows no "serial": the record misses it.
   std::string text = Response(Method("configure"), MakeRecord("old").Get(), true);
   Ref<Lattix::Xml::Document> document = BindingTest::Parse(text);
   Ref<SoapBinding> binding = Binding(V1());
   Ref<Any> read;
   binding->DeserializeResponse(Method("configure"), document->GetRootElement(), read);
   ASSERT_EQ(1u, binding->GetUnsetFieldRecords().size()) << text;
   const Plexo::MissingProperty& missing = binding->GetUnsetFieldRecords().front();
   EXPECT_EQ("serial", missing.property->GetName());
   EXPECT_EQ(read.Get(), missing.object.Get());
}

TEST_F(SoapBindingTest, SupportedVersionKeys)
{
   struct Case {
      const char* version;
      const char* namespaceKey;
      bool registersUnderNamespace;
      const char* uri;
      bool hasUri;
   };
   const Case cases[] = {
      {"pandl.version.version2", "urn:zeb25", true, "urn:zeb25", false},
      {"pandl.infra.version.version1", "urn:infra", false, "urn:infra/1.0", true},
      {"pandl.reflect.version.version1", "urn:reflect", false, "urn:reflect/1.0", true},
      {"bindtest.version.version1", "urn:bindtest", false, "urn:bindtest/1.0", true},
      {"bindtest.version.version2", "urn:bindtest", true, "urn:bindtest/2.0", true},
   };
   for (const Case& c : cases) {
      Ref<Plexo::Soap::SupportedVersion> supported(
         new Plexo::Soap::SupportedVersion(BindingTest::VersionNamed(c.version), logger_.Get()));
      std::string key;
      EXPECT_EQ(c.registersUnderNamespace, supported->GetNamespaceKey(key)) << c.version;
      EXPECT_EQ(c.namespaceKey, key);
      std::string uri;
      EXPECT_EQ(c.hasUri, supported->GetVersionUri(uri)) << c.version;
      EXPECT_EQ(c.uri, uri);
   }
}

TEST_F(SoapBindingTest, VersionLoggerNames)
{
   OvoTest::CapturedLog log;
   Plexo::Version* version = BindingTest::VersionNamed("pandl.reflect.version.version1");
   ASSERT_EQ(30u, version->GetName().size());
   Ref<Lattix::Service::Logger> child = Plexo::Soap::CreateVersionLogger(logger_.Get(), version);
   EXPECT_EQ("Req@pandl.reflect...", child->GetComponentName());
   EXPECT_NE(std::string::npos, log.Text().find("Created version logger for pandl.reflect.version.version1 (reflect)"))
      << log.Text();
}

} // namespace

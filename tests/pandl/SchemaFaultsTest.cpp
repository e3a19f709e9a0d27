/*
 * Decodes XML fault documents into objects and raises them, checking that the run-time class, the
 * registered type name and the exception handlers that accept a fault agree. FaultDocument builds
 * the text, the deserializer fills a Ref, and CaughtAs throws the fault to see which handler takes
 * it, with OfItsOwnClass adding an exact class check. One test runs this over a table of faults,
 * one reads decoded fields, and two raise faults built in code. The fixture calls StartApi before
 * any of them.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MethodFault.h"
#include "tests/pandl/PandlTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::MethodFault;

class SchemaFaultsTest : public ::testing::Test {
protected:
   // GoogleTest calls this once before the first test of the suite, not before each one, so the
   // tests share the state it leaves.
   static void SetUpTestSuite() { PandlTest::StartApi(); }
};

// A fault as a host agent returns it: the wrapper with the fault and its
// message, in a document of the newest release.
std::string FaultDocument(const std::string& wire, const std::string& fields)
{
   // Both arguments go into the text unescaped, so fields must be well-formed XML and wire a plain
   // type name. The message repeats the wire name so that a test can predict it: NotFound gives
   // "refused: NotFound".
   return "<obj xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
          " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"urn:zeb25\" versionId=\"8.0.0.1\""
          " xsi:type=\"LocalizedMethodFault\"><fault xsi:type=\"" +
          wire + "\">" + fields + "</fault><localizedMessage>refused: " + wire + "</localizedMessage></obj>";
}

// Raises the fault and tells whether a handler for Handled takes it. Handled must offer
// GetFault(), as every fault's Exception class used here does.
template <class Handled>
bool CaughtAs(const MethodFault* fault)
{
   // Handlers are tried in order, so Handled has to stand before the general one, which would
   // otherwise take its derived exceptions too. An exception of neither kind leaves the function
   // and reaches the test.
   try {
      fault->Throw();
   } catch (const Handled& error) {
      // Compares addresses: the exception must carry the very object that was raised, not an equal
      // copy.
      return error.GetFault() == fault;
   } catch (const MethodFault::Exception&) {
      return false;
   }
   // Reached only if Throw() returns normally, which counts as not caught.
   return false;
}

// The fault is an object of its own class and raises its own exception.
template <class Fault>
bool OfItsOwnClass(const MethodFault* fault)
{
   // typeid on the object gives its dynamic class, so an object of a derived class fails here,
   // where a dynamic_cast would accept it. The fault is thrown only if the class matches. The
   // pointer must not be null.
   return typeid(*fault) == typeid(Fault) && CaughtAs<typename Fault::Exception>(fault);
}

TEST_F(SchemaFaultsTest, FaultsDecodeToTheirClassesAndAreCaughtAsTheirBases)
{
   struct Case {
      const char* wire;
      std::string fields;
      // An instance of OfItsOwnClass, which lets a row of plain data name a C++ class.
      bool (*ownClass)(const MethodFault*);
      // This flag and the next four say which base exceptions must catch the fault. FileNotFound,
      // for example, sets file and zeb, while NoPermission sets security alone.
      bool resources;
      bool state;
      bool file;
      bool zeb;
      bool security;
   };
   // The last two rows set no flag at all: they must be caught as a RuntimeFault and by none of
   // the five bases. The size in FileTooLarge, 9000000000, is beyond 32 bits, so its decoding also
   // exercises a wide integer.
   const Case cases[] = {
      {"InsufficientCpuResourcesFault", "<unreserved>100</unreserved><requested>200</requested>",
       OfItsOwnClass<Zeb::Fault::InsufficientCpuResourcesFault>, true, false, false, true, false},
      {"InsufficientMemoryResourcesFault", "<unreserved>1</unreserved><requested>2</requested>",
       OfItsOwnClass<Zeb::Fault::InsufficientMemoryResourcesFault>, true, false, false, true, false},
      {"InsufficientHostMemoryCapacityFault",
       "<host type=\"HostSystem\">host-9</host><unreserved>1</unreserved><requested>2</requested>",
       OfItsOwnClass<Zeb::Fault::InsufficientHostMemoryCapacityFault>, true, false, false, true, false},
      {"InvalidPowerState", "<requestedState>poweredOn</requestedState><existingState>suspended</existingState>",
       OfItsOwnClass<Zeb::Fault::InvalidPowerState>, false, true, false, true, false},
      {"InvalidVmState", "<vm type=\"VirtualMachine\">vm-12</vm>", OfItsOwnClass<Zeb::Fault::InvalidVmState>, false,
       true, false, true, false},
      {"InvalidHostState", "<host type=\"HostSystem\">host-3</host>", OfItsOwnClass<Zeb::Fault::InvalidHostState>,
       false, true, false, true, false},
      {"FileNotFound", "<file>[ds1] vm/vm.cfg</file>", OfItsOwnClass<Zeb::Fault::FileNotFound>, false, false, true,
       true, false},
      {"CannotAccessFile", "<file>[ds1] vm/vm.nvram</file>", OfItsOwnClass<Zeb::Fault::CannotAccessFile>, false,
       false, true, true, false},
      {"FileTooLarge", "<file>f</file><datastore>ds1</datastore><fileSize>9000000000</fileSize>",
       OfItsOwnClass<Zeb::Fault::FileTooLarge>, false, false, true, true, false},
      {"TaskInProgress", "<task type=\"Task\">task-44</task>", OfItsOwnClass<Zeb::Fault::TaskInProgress>, false, false,
       false, true, false},
      {"DuplicateName", "<name>vm1</name><object type=\"VirtualMachine\">vm-1</object>",
       OfItsOwnClass<Zeb::Fault::DuplicateName>, false, false, false, true, false},
      {"NotFound", "", OfItsOwnClass<Zeb::Fault::NotFound>, false, false, false, true, false},
      {"InvalidDatastorePath", "<name>ds1</name><datastorePath>[ds1] x</datastorePath>",
       OfItsOwnClass<Zeb::Fault::InvalidDatastorePath>, false, false, false, true, false},
      {"CannotAccessVmConfig",
       "<reason><fault xsi:type=\"FileNotFound\"><file>[ds1] vm/vm.cfg</file></fault>"
       "<localizedMessage>no file</localizedMessage></reason>",
       OfItsOwnClass<Zeb::Fault::CannotAccessVmConfig>, false, false, false, true, false},
      {"NoPermission", "<object type=\"Folder\">group-d1</object><privilegeId>System.View</privilegeId>",
       OfItsOwnClass<Zeb::Fault::NoPermission>, false, false, false, false, true},
      {"NotAuthenticated", "<privilegeId>System.View</privilegeId>", OfItsOwnClass<Zeb::Fault::NotAuthenticated>,
       false, false, false, false, true},
      {"HostAccessRestrictedToManagementServer", "<managementServer>mgmt-1</managementServer>",
       OfItsOwnClass<Zeb::Fault::HostAccessRestrictedToManagementServer>, false, false, false, false, false},
      {"InvalidIndexArgument", "<invalidProperty>spec.key</invalidProperty><key>k9</key>",
       OfItsOwnClass<Zeb::Fault::InvalidIndexArgument>, false, false, false, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.wire);
      Ref<Plexo::Any> read;
      // A failed ASSERT leaves the whole test, so the rows after a document that cannot be decoded
      // are not run.
      ASSERT_NO_THROW(Plexo::DeserializeFromXmlString(FaultDocument(c.wire, c.fields), read, nullptr, nullptr, nullptr));
      // The root element is typed LocalizedMethodFault, yet the value read is the fault inside it,
      // and the wrapper's message is found on that fault.
      auto* fault = dynamic_cast<MethodFault*>(read.Get());
      ASSERT_NE(nullptr, fault);
      EXPECT_EQ(std::string("zeb.fault.") + c.wire, fault->GetType()->GetName());
      EXPECT_EQ(std::string("refused: ") + c.wire, fault->GetMessage());
      EXPECT_TRUE(c.ownClass(fault));
      EXPECT_EQ(c.resources, CaughtAs<Zeb::Fault::InsufficientResourcesFault::Exception>(fault));
      EXPECT_EQ(c.state, CaughtAs<Zeb::Fault::InvalidState::Exception>(fault));
      EXPECT_EQ(c.file, CaughtAs<Zeb::Fault::FileFault::Exception>(fault));
      EXPECT_EQ(c.zeb, CaughtAs<Zeb::Fault::ZebFault::Exception>(fault));
      EXPECT_EQ(c.security, CaughtAs<Plexo::Fault::SecurityError::Exception>(fault));
      // Ties the two families together: a fault is caught either as a ZebFault or as a
      // RuntimeFault, never as both. NoPermission has zeb false, so the RuntimeFault handler must
      // take it.
      EXPECT_TRUE(CaughtAs<Plexo::RuntimeFault::Exception>(fault) == !c.zeb);
   }
}

TEST_F(SchemaFaultsTest, DecodedFieldsAndNestedFaults)
{
   Ref<Plexo::Any> read;
   Plexo::DeserializeFromXmlString(
      FaultDocument("CannotAccessVmConfig", "<reason><fault xsi:type=\"FileNotFound\"><file>[ds1] vm/vm.cfg</file></fault>"
       "<localizedMessage>no file</localizedMessage></reason>"),
      read, nullptr, nullptr, nullptr);
   // This pointer and reason below point into the tree that read holds, so they are used only
   // before read receives the next document.
   auto* config = dynamic_cast<Zeb::Fault::CannotAccessVmConfig*>(read.Get());
   ASSERT_NE(nullptr, config);
   // A nested fault is unwrapped like the root: GetReason() gives the fault itself, with the inner
   // localizedMessage as its message.
   auto* reason = dynamic_cast<Zeb::Fault::FileNotFound*>(config->GetReason());
   ASSERT_NE(nullptr, reason);
   EXPECT_EQ("[ds1] vm/vm.cfg", reason->GetFile());
   EXPECT_EQ("no file", reason->GetMessage());

   Plexo::DeserializeFromXmlString(
      FaultDocument("InvalidPowerState", "<requestedState>poweredOn</requestedState><existingState>suspended</existingState>"),
      read, nullptr, nullptr, nullptr);
   auto* power = dynamic_cast<Zeb::Fault::InvalidPowerState*>(read.Get());
   ASSERT_NE(nullptr, power);
   EXPECT_TRUE(power->IsSetRequestedState());
   // Looking the numbers up in the registered enumeration checks that they lead back to the words
   // in the document, whatever the numbers are.
   auto* state = PandlTest::EnumTypeNamed("zeb.VirtualMachine.PowerState");
   EXPECT_EQ("suspended", state->GetValueName(static_cast<int32_t>(power->GetExistingState())));
   EXPECT_EQ("poweredOn", state->GetValueName(static_cast<int32_t>(power->GetRequestedState())));

   // A fault of a subtype the document's version does not know is refused.
   EXPECT_THROW(Plexo::DeserializeFromXmlString(FaultDocument("InvalidKey", "<key>k</key>"), read, nullptr, nullptr,
                                                nullptr),
                Plexo::Fault::InvalidRequest::Exception);
}

TEST_F(SchemaFaultsTest, SecurityFaultsAreNotZebFaults)
{
   Ref<Zeb::Fault::NotAuthenticated> fault(Zeb::Fault::NotAuthenticated::Create());
   fault->SetPrivilegeId("System.View");
   // The inner handler records a failure if the exception is a ZebFault. Otherwise the exception
   // passes through it to the SecurityError handler outside, where the checks are made.
   try {
      try {
         fault->Throw();
      } catch (const Zeb::Fault::ZebFault::Exception&) {
         ADD_FAILURE() << "caught as a ZebFault";
      }
   } catch (const Plexo::Fault::SecurityError::Exception& error) {
      EXPECT_EQ(fault.Get(), error.GetFault());
      // The reference is to the base class, so the cast looks at the object's real class: the
      // exception of NotAuthenticated must also derive from that of NoPermission.
      EXPECT_NE(nullptr, dynamic_cast<const Zeb::Fault::NoPermission::Exception*>(&error));
   }
   // The registered types must show the same ancestry as the C++ exceptions.
   EXPECT_EQ("pandl.fault.SecurityError", PandlTest::DataType("zeb.fault.NoPermission")->GetBaseType()->GetName());
}

// The disabled fault exists for no peer, but the program can raise it.
TEST_F(SchemaFaultsTest, DisabledFaultCanBeRaised)
{
   Plexo::DataObjectType* type = PandlTest::DataType("zeb.fault.InvalidKey");
   EXPECT_EQ(PandlTest::FindVersion("zeb.version.disabled"), type->GetVersion());
   Plexo::Version* dev = PandlTest::FindVersion("zeb.version.unstable");
   // The unstable version does not include the disabled one, which is why the type has to be
   // replaced by a base for such a peer.
   EXPECT_FALSE(dev->IsCompatible(type->GetVersion()));
   // A peer sees the nearest base it knows.
   EXPECT_EQ(PandlTest::DataType("zeb.fault.ZebFault"), Plexo::Type::GetTypeForVersion(type, dev));

   Ref<Zeb::Fault::InvalidKey> fault(Zeb::Fault::InvalidKey::Create());
   fault->SetKey("missing-key");
   fault->SetMessage("no such key");
   try {
      fault->Throw();
      ADD_FAILURE() << "not raised";
   } catch (const Zeb::Fault::ZebFault::Exception& error) {
      // GetFault() returns the fault by its base type, so the cast is needed to reach the key.
      auto* raised = dynamic_cast<Zeb::Fault::InvalidKey*>(error.GetFault());
      ASSERT_NE(nullptr, raised);
      EXPECT_EQ("missing-key", raised->GetKey());
      // Searches instead of comparing, so what() may hold more than the message.
      EXPECT_NE(std::string::npos, std::string(error.what()).find("no such key")) << error.what();
   }
   // Raises the same object a second time; the Ref keeps it alive between the two throws.
   EXPECT_TRUE(OfItsOwnClass<Zeb::Fault::InvalidKey>(fault.Get()));
}

} // namespace

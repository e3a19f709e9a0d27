#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "tests/plexo/typeSystem/TypeSystemTestSupport.h"

namespace {

class MethodFaultTest : public ::testing::Test {
protected:
   void SetUp() override { PlexoTest::EnsureTypeSystem(); }

   static Lattix::Ref<Plexo::MethodFault> Fault(const std::string& message)
   {
      Lattix::Ref<Plexo::MethodFault> fault(Plexo::MethodFault::Create());
      fault->SetMessage(message);
      return fault;
   }
};

TEST_F(MethodFaultTest, ExceptionTextNamesMessageAndType)
{
   try {
      Fault("x")->Throw();
      FAIL() << "no exception";
   } catch (const Plexo::MethodFault::Exception& e) {
      std::string text = e.what();
      const std::string head = "Message is: x,\nFault cause: pandl.MethodFault\nFault Messages are:\n";
      EXPECT_EQ(head, text.substr(0, head.size()));
      EXPECT_EQ('\n', text.back());
      EXPECT_EQ("x", e.GetFault()->GetMessage());
   }
}

TEST_F(MethodFaultTest, RuntimeFaultIsCaughtByBothHandlers)
{
   struct Case {
      const char* handler;
      std::function<bool()> catches;
   };
   auto raise = [] {
      Lattix::Ref<Plexo::RuntimeFault> fault(Plexo::RuntimeFault::Create());
      fault->Throw();
   };
   const Case cases[] = {
      {"MethodFault::Exception",
       [&] {
          try {
             raise();
          } catch (const Plexo::MethodFault::Exception& e) {
             return e.GetFault()->GetType() == Plexo::GetRuntimeFaultType();
          }
          return false;
       }},
      {"RuntimeFault::Exception",
       [&] {
          try {
             raise();
          } catch (const Plexo::RuntimeFault::Exception&) {
             return true;
          }
          return false;
       }},
   };
   for (const Case& c : cases) {
      EXPECT_TRUE(c.catches()) << c.handler;
   }
}

TEST_F(MethodFaultTest, ExceptionCopiesShareTheFault)
{
   Lattix::Ref<Plexo::MethodFault> fault = Fault("shared");
   std::unique_ptr<Lattix::Exception> copy(fault->CreateException());
   EXPECT_EQ(fault.Get(), static_cast<Plexo::MethodFault::Exception*>(copy.get())->GetFault());
   EXPECT_EQ(2, fault->GetRefCount());
   try {
      copy->Throw();
   } catch (const Plexo::MethodFault::Exception& e) {
      EXPECT_EQ(fault.Get(), e.GetFault());
   }
}

TEST_F(MethodFaultTest, CloneCopiesTheCauseDeeply)
{
   Lattix::Ref<Plexo::MethodFault> fault = Fault("outer");
   fault->SetFaultCause(Fault("inner").Get());
   Lattix::Ref<Plexo::MethodFault> clone(static_cast<Plexo::MethodFault*>(fault->Clone()));
   ASSERT_NE(nullptr, clone->GetFaultCause());
   EXPECT_NE(fault->GetFaultCause(), clone->GetFaultCause());
   clone->GetFaultCause()->SetMessage("changed");
   EXPECT_EQ("inner", fault->GetFaultCause()->GetMessage());
   Lattix::Ref<Plexo::Any> copy(fault->Clone());
   EXPECT_TRUE(fault->Equals(copy.Get(), false));
   EXPECT_FALSE(fault->Equals(Fault("other").Get(), false));
   EXPECT_FALSE(fault->Equals(nullptr, false));
   EXPECT_THROW(fault->Equals(PlexoTest::NewObject(PlexoTest::TYPE_C).Get(), false), Lattix::TypeMismatchException);
}

TEST_F(MethodFaultTest, EmptyMessagesCountAsUnset)
{
   Lattix::Ref<Plexo::MethodFault> fault = Fault("m");
   Plexo::DataPropertyImpl* messages = Plexo::GetMethodFaultType()->FindProperty("faultMessage");
   ASSERT_NE(nullptr, messages);
   EXPECT_FALSE(messages->IsSet(fault.Get()));

   Lattix::Ref<Plexo::Any> array;
   messages->GetObject(fault.Get(), array);
   ASSERT_TRUE(array);
   EXPECT_EQ("pandl.LocalizableMessage[]", array->GetType()->GetName());
   EXPECT_EQ(0, static_cast<Plexo::DataArrayBase*>(array.Get())->GetLength());
   EXPECT_EQ(nullptr, messages->GetStorage(fault.Get()));

   static_cast<Plexo::DataArrayBase*>(array.Get())->AppendElement(PlexoTest::NewObject("pandl.LocalizableMessage").Get());
   EXPECT_TRUE(messages->IsSet(fault.Get()));
   messages->Unset(fault.Get());
   EXPECT_FALSE(messages->IsSet(fault.Get()));
}

TEST_F(MethodFaultTest, AccessorsRefuseValuesOfAnotherClass)
{
   Lattix::Ref<Plexo::MethodFault> fault = Fault("m");
   Plexo::DataPropertyImpl* cause = Plexo::GetRuntimeFaultType()->FindProperty("faultCause");
   Plexo::DataPropertyImpl* messages = Plexo::GetMethodFaultType()->FindProperty("faultMessage");
   Lattix::Ref<Plexo::Any> notAFault = PlexoTest::NewObject(PlexoTest::TYPE_C);
   Lattix::Ref<Plexo::Any> wrongArray(Plexo::DataArray<Plexo::DataObject>::Create());
   EXPECT_THROW(cause->SetObject(fault.Get(), notAFault.Get()), Lattix::TypeMismatchException);
   EXPECT_THROW(messages->SetObject(fault.Get(), wrongArray.Get()), Lattix::TypeMismatchException);

   Lattix::Ref<Plexo::MethodFault> inner = Fault("inner");
   cause->SetAny(fault.Get(), inner.Get());
   EXPECT_EQ(inner.Get(), fault->GetFaultCause());
   cause->SetAny(fault.Get(), nullptr);
   EXPECT_EQ(nullptr, fault->GetFaultCause());
}

// A swap the type check refuses leaves both the caller's value and the stored one.
TEST_F(MethodFaultTest, RefusedSwapKeepsBothValues)
{
   struct Case {
      const char* property;
      Lattix::Ref<Plexo::Any> wrong;
   };
   const Case cases[] = {
      {"faultCause", PlexoTest::NewObject(PlexoTest::TYPE_C)},
      {"faultMessage", Lattix::Ref<Plexo::Any>(Plexo::DataArray<Plexo::DataObject>::Create())},
   };
   for (const Case& c : cases) {
      Lattix::Ref<Plexo::MethodFault> fault = Fault("m");
      Lattix::Ref<Plexo::MethodFault> inner = Fault("inner");
      fault->SetFaultCause(inner.Get());
      Plexo::DataArrayBase* stored = fault->GetFaultMessage();
      stored->AppendElement(PlexoTest::NewObject("pandl.LocalizableMessage").Get());
      const Plexo::DataPropertyImpl* property = Plexo::GetMethodFaultType()->FindProperty(c.property);
      ASSERT_NE(nullptr, property) << c.property;

      Lattix::Ref<Plexo::Any> value(c.wrong);
      EXPECT_THROW(property->Swap(fault.Get(), &value), Lattix::TypeMismatchException) << c.property;
      EXPECT_EQ(c.wrong.Get(), value.Get()) << c.property;
      EXPECT_EQ(inner.Get(), fault->GetFaultCause()) << c.property;
      EXPECT_EQ(stored, fault->GetFaultMessageStorage()) << c.property;
   }
}

} // namespace

#include "common/lro/LroExecutionContext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

using Yox::Common::Lro::LroExecutionContext;
using Yox::Common::Lro::LroExecutionElement;

// Writes "<name>+" on activation, "<name>-" on deactivation and "~<name>" when
// it is destroyed into a journal shared by the test's elements.
class JournalElement : public LroExecutionElement {
public:
   JournalElement(const std::string& name, std::vector<std::string>& journal) : name_(name), journal_(journal) {}

   void OnActivate() override { journal_.push_back(name_ + "+"); }
   void OnDeactivate() override { journal_.push_back(name_ + "-"); }

private:
   ~JournalElement() override { journal_.push_back("~" + name_); }

   std::string name_;
   std::vector<std::string>& journal_;
};

using Journal = std::vector<std::string>;

TEST(LroExecutionContext, ElementsRunInOrderOnTheWayInAndInReverseOnTheWayOut)
{
   struct Case {
      const char* name;
      std::vector<std::string> elements;
      int rounds;
      Journal expected;
   };
   const Case cases[] = {
      {"empty context", {}, 1, {}},
      {"one element", {"A"}, 1, {"A+", "A-"}},
      {"A then B", {"A", "B"}, 1, {"A+", "B+", "B-", "A-"}},
      {"three elements resumed twice",
       {"A", "B", "C"},
       2,
       {"A+", "B+", "C+", "C-", "B-", "A-", "A+", "B+", "C+", "C-", "B-", "A-"}},
   };
   for (const Case& c : cases) {
      Journal journal;
      {
         Lattix::Ref<LroExecutionContext> context(new LroExecutionContext);
         for (const std::string& name : c.elements) {
            context->Add("key-" + name, new JournalElement(name, journal));
         }
         for (int round = 0; round < c.rounds; ++round) {
            context->ActivateAll();
            context->DeactivateAll();
         }
         EXPECT_EQ(c.expected, journal) << c.name;
      }
   }
}

TEST(LroExecutionContext, DestroyingTheContextReleasesItsElementsLastToFirst)
{
   Journal journal;
   Lattix::Ref<LroExecutionContext> context(new LroExecutionContext);
   for (const char* name : {"A", "B", "C"}) {
      context->Add(name, new JournalElement(name, journal));
   }
   // An element someone else still holds outlives the context.
   Lattix::Ref<LroExecutionElement> held;
   ASSERT_TRUE(context->Find("B", held));
   context = nullptr;
   EXPECT_EQ((Journal{"~C", "~A"}), journal);
   held = nullptr;
   EXPECT_EQ((Journal{"~C", "~A", "~B"}), journal);
}

TEST(LroExecutionContext, FindGivesTheElementOfItsKeyOrLeavesTheOutReferenceAlone)
{
   Journal journal;
   Lattix::Ref<LroExecutionContext> context(new LroExecutionContext);
   Lattix::Ref<LroExecutionElement> first(new JournalElement("A", journal));
   Lattix::Ref<LroExecutionElement> second(new JournalElement("B", journal));
   context->Add("YoxLRO_Nerl_Handler", first.Get());
   context->Add("other", second.Get());

   Lattix::Ref<LroExecutionElement> out(second);
   EXPECT_TRUE(context->Find("YoxLRO_Nerl_Handler", out));
   EXPECT_EQ(first.Get(), out.Get());
   // The context and the two test references hold it; the out reference as well.
   EXPECT_EQ(3, first->GetRefCount());
   EXPECT_EQ(2, second->GetRefCount()) << "the reference out held is released";

   Lattix::Ref<LroExecutionElement> untouched(second);
   EXPECT_FALSE(context->Find("never added", untouched));
   EXPECT_EQ(second.Get(), untouched.Get());
   EXPECT_FALSE(context->Find("yoxlro_nerl_handler", untouched)) << "keys are case-sensitive";
   EXPECT_EQ(second.Get(), untouched.Get());
}

TEST(LroExecutionContext, ASecondElementUnderOneKeyIsFatal)
{
   OVO_EXPECT_PANIC(
      {
         OvoTest::CommonTestApp::Get();
         Journal journal;
         Lattix::Ref<LroExecutionContext> context(new LroExecutionContext);
         context->Add("YoxLRO_Nerl_Handler", new JournalElement("A", journal));
         context->Add("YoxLRO_Nerl_Handler", new JournalElement("B", journal));
      },
      "ASSERT common/lro/LroExecutionContext\\.cpp:[0-9]+");
}

TEST(LroExecutionContext, ANullElementIsFatalOnActivationAndOnDeactivation)
{
   struct Case {
      const char* name;
      bool activate;
   };
   const Case cases[] = {{"activation", true}, {"deactivation", false}};
   for (const Case& c : cases) {
      OVO_EXPECT_PANIC(
         {
            OvoTest::CommonTestApp::Get();
            Journal journal;
            Lattix::Ref<LroExecutionContext> context(new LroExecutionContext);
            context->Add("A", new JournalElement("A", journal));
            context->Add("empty", nullptr);
            if (c.activate) {
               context->ActivateAll();
            } else {
               context->DeactivateAll();
            }
         },
         "ASSERT common/lro/LroExecutionContext\\.cpp:[0-9]+")
         << c.name;
   }
}

} // namespace

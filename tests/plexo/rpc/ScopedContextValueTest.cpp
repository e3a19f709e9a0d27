// Scoped text values in the calling thread's request context.
#include "plexo/rpc/ScopedContextValue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "plexo/rpc/RequestContext.h"
#include "plexo/typeSystem/Primitive.h"

namespace {

using Lattix::Ref;
using Plexo::RequestContext;
using Plexo::ScopedContextValue;

const char kAbsent[] = "<absent>";

// Each case on a thread of its own, which starts without a context.
void OnNewThread(const std::function<void()>& run)
{
   std::thread(run).join();
}

std::string CurrentText(const std::string& key)
{
   Ref<RequestContext> context = Plexo::GetRequestContext();
   Ref<Plexo::Any> value;
   context->GetValue(key, value);
   if (value.IsNull()) {
      return kAbsent;
   }
   return dynamic_cast<Plexo::Primitive<std::string>&>(*value).GetValue();
}

Ref<Plexo::Any> CurrentValue(const std::string& key)
{
   Ref<Plexo::Any> value;
   Plexo::GetRequestContext()->GetValue(key, value);
   return value;
}

// A context bound to the thread, holding "original" under "operationID".
Ref<Plexo::Any> BindContextWithOriginal()
{
   Ref<RequestContext> context = Plexo::CreateRequestContext();
   Ref<Plexo::Any> original(Plexo::Primitive<std::string>::Create("original"));
   context->SetValue("operationID", original.Get());
   Plexo::SetRequestContext(context.Get());
   return original;
}

TEST(ScopedContextValueTest, AScopeOnAThreadWithoutAContextBindsOne)
{
   OnNewThread([] {
      ASSERT_TRUE(Plexo::GetRequestContext().IsNull());
      Ref<RequestContext> bound;
      {
         ScopedContextValue scope;
         scope.Set("operationID", "op-1");
         bound = Plexo::GetRequestContext();
         ASSERT_FALSE(bound.IsNull());
         EXPECT_EQ("op-1", CurrentText("operationID"));
      }
      EXPECT_EQ(bound.Get(), Plexo::GetRequestContext().Get());
      EXPECT_EQ(kAbsent, CurrentText("operationID"));
   });
}

TEST(ScopedContextValueTest, AnUnusedScopeTouchesNothing)
{
   OnNewThread([] {
      { ScopedContextValue scope; }
      EXPECT_TRUE(Plexo::GetRequestContext().IsNull());
   });
}

// Nested scopes on one key: the inner one's end brings the outer text back,
// the outer one's end what the key held before (the very value, or nothing).
TEST(ScopedContextValueTest, NestedScopesRestoreInTurn)
{
   for (bool withOriginal : {false, true}) {
      SCOPED_TRACE(withOriginal ? "the key held a value" : "the key was absent");
      OnNewThread([withOriginal] {
         Ref<Plexo::Any> original = withOriginal ? BindContextWithOriginal() : nullptr;
         {
            ScopedContextValue outer;
            outer.Set("operationID", "outer");
            {
               ScopedContextValue inner;
               inner.Set("operationID", "inner");
               EXPECT_EQ("inner", CurrentText("operationID"));
            }
            EXPECT_EQ("outer", CurrentText("operationID"));
         }
         EXPECT_EQ(original.Get(), CurrentValue("operationID").Get());
      });
   }
}

TEST(ScopedContextValueTest, SettingTheSameKeyAgainKeepsWhatWasDisplacedFirst)
{
   OnNewThread([] {
      Ref<Plexo::Any> original = BindContextWithOriginal();
      {
         ScopedContextValue scope;
         scope.Set("operationID", "first");
         scope.Set("operationID", "second");
         EXPECT_EQ("second", CurrentText("operationID"));
      }
      EXPECT_EQ(original.Get(), CurrentValue("operationID").Get());
   });
}

TEST(ScopedContextValueTest, SettingAnotherKeyRestoresTheFirstAtOnce)
{
   OnNewThread([] {
      Ref<Plexo::Any> original = BindContextWithOriginal();
      {
         ScopedContextValue scope;
         scope.Set("operationID", "op-1");
         scope.Set("realUser", "someone");
         EXPECT_EQ(original.Get(), CurrentValue("operationID").Get());
         EXPECT_EQ("someone", CurrentText("realUser"));
      }
      EXPECT_EQ(kAbsent, CurrentText("realUser"));
      EXPECT_EQ(original.Get(), CurrentValue("operationID").Get());
   });
}

} // namespace

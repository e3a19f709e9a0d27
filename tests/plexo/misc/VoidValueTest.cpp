/*
 * Checks the text and type code of the void value, and that Accept hands visitors a shared pointer
 * that can keep the value alive after its creator has let go.
 */
#include "plexo/misc/VoidValue.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Morrit::Data::DataValue;
using Morrit::Data::VoidValue;

class KeepingVisitor : public Morrit::Data::DataValueVisitor {
public:
   void Visit(const std::shared_ptr<DataValue>& value) override { kept = value; }
   std::shared_ptr<DataValue> kept;
};

class KeepingConstVisitor : public Morrit::Data::DataValueConstVisitor {
public:
   void Visit(const std::shared_ptr<const DataValue>& value) override { kept = value; }
   std::shared_ptr<const DataValue> kept;
};

TEST(VoidValueTest, PrintsNullAndReportsVoidType)
{
   std::shared_ptr<DataValue> value = std::make_shared<VoidValue>();
   EXPECT_EQ("NULL", value->ToString());
   EXPECT_EQ(0, value->GetType());
}

TEST(VoidValueTest, VisitorKeepsValueAlive)
{
   KeepingVisitor visitor;
   KeepingConstVisitor constVisitor;
   std::weak_ptr<DataValue> watch;
   {
      std::shared_ptr<DataValue> value = std::make_shared<VoidValue>();
      watch = value;
      value->Accept(visitor);
      // The cast to const selects the overload for const visitors.
      static_cast<const DataValue&>(*value).Accept(constVisitor);
   }
   // The local pointer is gone, so only the visitors' copies keep the value alive until both are
   // reset.
   EXPECT_FALSE(watch.expired());
   EXPECT_EQ(visitor.kept.get(), constVisitor.kept.get());
   visitor.kept.reset();
   constVisitor.kept.reset();
   EXPECT_TRUE(watch.expired());
}

TEST(VoidValueTest, AcceptWithoutSharedOwnerFails)
{
   // Lives on the stack without a shared_ptr owner, so Accept has no ownership to share and
   // throws.
   VoidValue value;
   KeepingVisitor visitor;
   EXPECT_THROW(value.Accept(visitor), std::bad_weak_ptr);
}

} // namespace

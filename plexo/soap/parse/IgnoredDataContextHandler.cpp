#include "plexo/soap/parse/IgnoredDataContextHandler.h"

#include "plexo/typeSystem/Any.h"

namespace Plexo {
namespace Soap {
namespace Parse {

IgnoredDataContextHandler::IgnoredDataContextHandler(UnsetFieldList* unsetFields,
                                                     const ReferenceContext* referenceContext, int32_t depth)
   : TypedContextHandler(nullptr, nullptr, false, unsetFields, referenceContext, depth)
{
}

void IgnoredDataContextHandler::AbortContext(std::string& log)
{
   log += "\nwhile skipping ignored data";
}

void IgnoredDataContextHandler::GetResult(Lattix::Ref<Any>& out)
{
   out = nullptr;
}

bool IgnoredDataContextHandler::SetField(DataObject*, const DataProperty*)
{
   return false;
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo

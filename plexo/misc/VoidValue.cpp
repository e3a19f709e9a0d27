#include "plexo/misc/VoidValue.h"

namespace Morrit {
namespace Data {

void VoidValue::Accept(DataValueVisitor& visitor)
{
   visitor.Visit(shared_from_this());
}

void VoidValue::Accept(DataValueConstVisitor& visitor) const
{
   visitor.Visit(shared_from_this());
}

} // namespace Data
} // namespace Morrit

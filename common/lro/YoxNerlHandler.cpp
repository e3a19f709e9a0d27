#include "common/lro/YoxNerlHandler.h"

#include "plexo/typeSystem/DataArray.h"

namespace Yox {
namespace Common {
namespace Lro {

const char kNerlHandlerKey[] = "YoxLRO_Nerl_Handler";

void YoxNerlHandler::AddMessages(const Plexo::DataArrayBase* messages)
{
   if (messages == nullptr) {
      return;
   }
   for (int32_t index = 0; index < messages->GetLength(); ++index) {
      messages_.emplace_back(messages->GetElement(index));
   }
}

} // namespace Lro
} // namespace Common
} // namespace Yox

#include "common/lro/LroExecutionContext.h"

#include "lattix/main/Panic.h"

namespace Yox {
namespace Common {
namespace Lro {

LroExecutionContext::~LroExecutionContext()
{
   while (!entries_.empty()) {
      entries_.pop_back();
   }
}

void LroExecutionContext::Add(const std::string& key, LroExecutionElement* element)
{
   for (const Entry& entry : entries_) {
      LATTIX_ASSERT(entry.first != key);
   }
   entries_.emplace_back(key, Lattix::Ref<LroExecutionElement>(element));
}

bool LroExecutionContext::Find(const std::string& key, Lattix::Ref<LroExecutionElement>& out) const
{
   for (const Entry& entry : entries_) {
      if (entry.first == key) {
         out = entry.second;
         return true;
      }
   }
   return false;
}

void LroExecutionContext::ActivateAll()
{
   for (const Entry& entry : entries_) {
      LATTIX_ASSERT(entry.second != nullptr);
      entry.second->OnActivate();
   }
}

void LroExecutionContext::DeactivateAll()
{
   for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
      LATTIX_ASSERT(entry->second != nullptr);
      entry->second->OnDeactivate();
   }
}

} // namespace Lro
} // namespace Common
} // namespace Yox

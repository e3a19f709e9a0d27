#pragma once

#include <string>

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"

namespace Plexo {

// Puts one text under a key of the calling thread's request context for the
// life of the scope, then puts back what the key held before. A thread without
// a context gets one, which stays bound after the scope.
class ScopedContextValue {
public:
   ScopedContextValue() = default;
   ~ScopedContextValue();
   ScopedContextValue(const ScopedContextValue&) = delete;
   ScopedContextValue& operator=(const ScopedContextValue&) = delete;

   // The same key again replaces the text and keeps what was displaced first;
   // another key first restores the earlier one.
   void Set(const std::string& key, const std::string& text);

private:
   void Swap(ScopedContextValue& other);

   bool active_ = false;
   std::string key_;
   Lattix::Ref<Any> displaced_;
};

} // namespace Plexo

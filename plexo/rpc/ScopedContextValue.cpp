/*
 * Puts a text into the thread's request context and keeps the value it displaced, so that the
 * destructor can put it back. Set builds the new state in a temporary and swaps it in, and the
 * temporary's destructor then restores the key used before. The context is looked up again each
 * time, so the same one must stay bound to the thread while a value is active.
 */
#include "plexo/rpc/ScopedContextValue.h"

#include <utility>

#include "plexo/rpc/RequestContext.h"
#include "plexo/typeSystem/Primitive.h"

namespace Plexo {

namespace {

// The key is removed first, so the set cannot meet a value already there.
void PutText(RequestContext& context, const std::string& key, const std::string& text)
{
   Lattix::Ref<Any> value(Primitive<std::string>::Create(text));
   context.SetValue(key, nullptr);
   context.SetValue(key, value.Get());
}

Lattix::Ref<RequestContext> GetOrBindRequestContext()
{
   Lattix::Ref<RequestContext> context = GetRequestContext();
   if (context.IsNull()) {
      context = CreateRequestContext();
      SetRequestContext(context.Get());
   }
   return context;
}

} // namespace

ScopedContextValue::~ScopedContextValue()
{
   if (!active_) {
      return;
   }
   Lattix::Ref<RequestContext> context = GetRequestContext();
   context->SetValue(key_, nullptr);
   // When the key was absent before, displaced_ is null and this call leaves it absent.
   context->SetValue(key_, displaced_.Get());
}

void ScopedContextValue::Set(const std::string& key, const std::string& text)
{
   // Only the text changes here; saving the current value would lose the one displaced first.
   if (active_ && key_ == key) {
      PutText(*GetRequestContext(), key, text);
      return;
   }
   ScopedContextValue fresh;
   fresh.active_ = true;
   fresh.key_ = key;
   Lattix::Ref<RequestContext> context = GetOrBindRequestContext();
   context->GetValue(key, fresh.displaced_);
   PutText(*context, key, text);
   // The old state goes with fresh, restoring the key it held.
   Swap(fresh);
}

void ScopedContextValue::Swap(ScopedContextValue& other)
{
   std::swap(active_, other.active_);
   key_.swap(other.key_);
   displaced_.Swap(other.displaced_);
}

} // namespace Plexo

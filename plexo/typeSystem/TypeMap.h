#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Plexo {

class Type;

// Every type descriptor by name. Filled on the start-up thread and read
// without locks once finalised.
class TypeMap {
public:
   // Also registers the type (and a managed type's own methods) with its
   // version; the name must be new and the map not finalised.
   void Add(Type* type);
   // "x[]" (the last "[]") finds the array type of x; an unknown name throws
   // TypeMismatchException with the element name.
   Type* FindType(const std::string& name) const;
   // Resolves every data-object and managed-object type, then marks the map final.
   void Finalise();
   bool IsFinalised() const { return finalised_.load(std::memory_order_acquire) != 0; }

   template <class Function>
   void ForEachType(Function function) const
   {
      for (const auto& entry : types_) {
         function(entry.second);
      }
   }

   // The process-wide map, set once by start-up (CreateInstance asserts that it is unset).
   static void CreateInstance();
   static TypeMap* GetInstance();
   // Asserts that the map exists, then FindType.
   static Type* GetType(const std::string& name);

private:
   // Keyed by each type's own name: types outlive the map's use of them.
   std::unordered_map<std::string_view, Type*> types_;
   std::atomic<uint8_t> finalised_{0};
};

// Set when the type map is finalised; types created later are resolved at once.
bool AreTypesFinalised();

} // namespace Plexo

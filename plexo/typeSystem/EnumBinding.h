#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/EnumType.h"

namespace Plexo {

// The five functions of an enumeration E (an enum over int32 whose
// StaticType<E> answers its EnumType), boxed as Primitive<E> and held in
// arrays as Array<E>.
template <class E>
struct EnumBinding {
   static int32_t ValueToIndex(const Any* value)
   {
      return static_cast<int32_t>(NarrowToType<Primitive<E>>(value)->GetValue());
   }

   static Lattix::Ref<Any> IndexToValue(int32_t index)
   {
      return Lattix::Ref<Any>(Primitive<E>::Create(static_cast<E>(index)));
   }

   static void ToNameArray(const Any* values, const EnumType* type, Lattix::Ref<Any>& out)
   {
      const Array<E>* array = NarrowToType<Array<E>>(values);
      Lattix::Ref<Array<std::string>> names(Array<std::string>::Create());
      for (E value : array->GetElements()) {
         names->Append(type->GetValueName(static_cast<int32_t>(value)));
      }
      out = names;
   }

   static Lattix::Ref<Any> FromNameList(const std::vector<std::string>& names, const EnumType* type)
   {
      Lattix::Ref<Array<E>> array(Array<E>::Create());
      for (const std::string& name : names) {
         array->Append(static_cast<E>(type->GetValueIndex(name)));
      }
      return Lattix::Ref<Any>(array.Get());
   }

   static Lattix::Ref<Any> CreateEmptyArray() { return Lattix::Ref<Any>(Array<E>::Create()); }

   static const EnumFunctions* GetFunctions()
   {
      static const EnumFunctions functions = {&ValueToIndex, &IndexToValue, &ToNameArray, &FromNameList,
                                              &CreateEmptyArray};
      return &functions;
   }
};

} // namespace Plexo

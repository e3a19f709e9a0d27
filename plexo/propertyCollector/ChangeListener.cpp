#include "plexo/propertyCollector/ChangeListener.h"

#include "lattix/main/Panic.h"

namespace Plexo {

const char* GetPropertyChangeOpName(int32_t op)
{
   switch (op) {
   case PROPERTY_CHANGE_DERIVED:
      return "DERIVED_CHANGE";
   case PROPERTY_CHANGE_ADD:
      return "ADD";
   case PROPERTY_CHANGE_REMOVE:
      return "REMOVE";
   case PROPERTY_CHANGE_ASSIGN:
      return "ASSIGN";
   case PROPERTY_CHANGE_INDIRECT:
      return "INDIRECT_CHANGE";
   case PROPERTY_CHANGE_CHILD:
      return "CHILD";
   case PROPERTY_CHANGE_EMPTY:
      return "EMPTY";
   default:
      LATTIX_NOT_REACHED();
   }
}

} // namespace Plexo

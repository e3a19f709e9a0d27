#include "plexo/typeSystem/Primitive.h"

namespace Plexo {

namespace Detail {

bool ValueEquals(const Lattix::System::DateTime& a, const Lattix::System::DateTime& b)
{
   return a.century == b.century && a.year == b.year && a.month == b.month && a.day == b.day &&
          a.hour == b.hour && a.minute == b.minute && a.second == b.second && a.millisecond == b.millisecond &&
          a.microsecond == b.microsecond && a.zoneOffsetMinutes == b.zoneOffsetMinutes;
}

} // namespace Detail

Primitive<bool>* GetBoolValue(bool value)
{
   // Each holds one reference for the life of the process.
   static Primitive<bool>* const values[2] = {
      [] {
         Primitive<bool>* primitive = Primitive<bool>::Create(false);
         primitive->IncRef();
         return primitive;
      }(),
      [] {
         Primitive<bool>* primitive = Primitive<bool>::Create(true);
         primitive->IncRef();
         return primitive;
      }(),
   };
   return values[value ? 1 : 0];
}

} // namespace Plexo

#pragma once

#include <list>
#include <map>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/Deserializer.h"

namespace Plexo {
class Any;
class DataField;
class DataObject;
class ManagedMethod;
} // namespace Plexo

// Fills the properties that a reader leaves pending (required, but hidden by
// the text's version): a few are derived from other properties of the same
// object, the rest come from the table of defaults in "yoxResultFilter.xml".
class YoxResultFilter : public virtual Plexo::ResultFilter, public virtual Lattix::ObjectImpl {
public:
   // Builds a filter from the data directory's table and installs it as the
   // process filter. False, with the error logged and the previous filter
   // kept, when the table cannot be read or an element does not resolve.
   static bool Init();
   // The installed filter, or null. Installed once at start-up, then only read.
   static Lattix::Ref<YoxResultFilter> GetInstalled();

   // Sets each pending property, in list order, to its derived or default
   // value; the method is only named in the trivia log.
   void Patch(const Plexo::ManagedMethod* method, std::list<Plexo::MissingProperty>& missing) override;

protected:
   ~YoxResultFilter() override = default;

private:
   YoxResultFilter() = default;

   // Throws the framework's exceptions for a table that is not usable.
   void Load();
   // Null when nothing fits; the error line is then logged.
   Lattix::Ref<Plexo::Any> ComputeValue(const Plexo::DataField* property, Plexo::DataObject* object) const;
   Lattix::Ref<Plexo::Any> FindDefault(const Plexo::DataField* property, Plexo::DataObject* object) const;

   // By descriptor identity; each value owned here and cloned when used.
   std::map<const Plexo::DataField*, Lattix::Ref<Plexo::Any>> defaults_;
};

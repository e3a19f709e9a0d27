#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "lattix/main/Writer.h"
#include "plexo/rpc/mob/DebugBrowseFunctions.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

class Any;
class DataField;
class DataObject;
class ManagedMethod;
class ManagedObject;
class MoRef;
class Type;

// Property values collected while a page is written, by property name.
using DebugCollectedValues = std::map<std::string, Lattix::Ref<Any>>;
// Submitted form fields, by name.
using DebugFormValues = std::map<std::string, std::string>;

// Writes the object browser's values as table rows: type names, primitive
// texts, links to referenced objects and to data objects, nested tables,
// folded lists and masked secrets. One per request; no state but its fields.
//
// The parent reference is the object whose page is written (null for the
// elements of primitive arrays); the path prefix is the property path from it
// to the value's container. In link mode data objects become links to their
// own page; otherwise they are expanded in place.
class DebugBrowseRenderer : public Lattix::ObjectImpl {
public:
   // Row formats: %1 type name, %2 name, %3 value.
   static constexpr const char* PROPERTY_ROW = "<tr><td class=\"c2\">%2</td><td class=\"c1\">%1</td><td>%3</td></tr>";
   static constexpr const char* LIST_ROW = "<tr><td class=\"clean\">%3</td></tr>";
   // Formatted with the element's type name first; gives a row format.
   static constexpr const char* TYPED_LIST_ROW =
      "<tr><td class=\"clean\">%%3</td><td class=\"clean\">%1</td></tr>";
   static constexpr const char* UNSET = "Unset";

   DebugBrowseRenderer(bool pandlMode, bool displayObjectName, Version* version, const ResolveFn& resolve,
                       Lattix::Service::Logger* logger, Lattix::Session* session, const std::string& basePath);

   bool IsPandlMode() const { return pandlMode_; }
   Version* GetVersion() const { return version_.Get(); }
   Lattix::Service::Logger* GetLogger() const { return logger_.Get(); }
   // May be null.
   Lattix::Session* GetSession() const { return session_.Get(); }
   const std::string& GetBasePath() const { return basePath_; }

   // The display name of a type: its dotted name in Pandl-name mode, else its
   // wire name ("ManagedObjectReference:" before a managed type's, "[]" after
   // an array's element name). Empty for null.
   std::string GetMappedName(const Type* type) const;
   // " (" + the referenced object's "name" + ")", or empty.
   std::string GetNameStringFromMORef(const MoRef* reference) const;

   // One row in the row format.
   void RenderValue(const std::string& name, const Type* declaredType, const Any* value, const MoRef* parent,
                    const std::string& pathPrefix, const std::string& rowFormat, Lattix::Writer* writer,
                    bool linkMode, bool secret) const;
   // The list of an array value; nothing for an empty array.
   void RenderArray(const std::string& name, const Type* elementType, const Any* array, const MoRef* parent,
                    const std::string& pathPrefix, Lattix::Writer* writer, bool linkMode) const;
   // An array of a primitive element kind (1 to 14).
   void RenderPrimitiveArray(const Type* elementType, const Any* array, Lattix::Writer* writer) const;
   // A data object as a nested table, data objects inside expanded.
   std::string RenderDataObjectTable(const MoRef* parent, const DataObject* object,
                                     const std::string& pathPrefix) const;
   // One property row per property shown in the renderer's version.
   void RenderDataObjectRows(const MoRef* parent, const DataObject* object, const std::string& pathPrefix,
                             Lattix::Writer* writer, bool linkMode) const;

   // Pages (DebugBrowsePages.cpp).

   // The method's dotted name in Pandl-name mode, else its wire name.
   std::string GetMethodDisplayName(const ManagedMethod* method) const;
   // The properties and methods tables of a served object (the caller closes
   // the methods table); the values fetched are stored in values.
   void RenderObjectBody(ManagedObject* object, Lattix::Writer* writer, DebugCollectedValues& values) const;
   // The method header, the invocation form (pre-filled with the form
   // values, else with examples) and the result or fault when given. Nothing
   // without a reference or a method.
   void RenderMethodPage(const MoRef* reference, const ManagedMethod* method, const Any* result,
                         Lattix::Writer* writer, const DebugFormValues* formValues) const;
   // The result title and the result as a table; nothing without a result.
   void RenderMethodResult(const MoRef* reference, const Any* result, Lattix::Writer* writer) const;
   // The example text of a parameter: empty for primitives and enumerations.
   std::string MakeSampleXml(const DataField* parameter) const;
   // The return type shown for a method.
   std::string GetReturnTypeName(const ManagedMethod* method) const;
   // The base path, or in Pandl-name mode the Pandl home address.
   std::string GetHomeAddress() const;

private:
   // The text of a set value and the type its row shows.
   std::string RenderSetValue(const std::string& name, const Type* declaredType, const Any* value,
                              const MoRef* parent, const std::string& pathPrefix, bool linkMode,
                              const Type*& shownType) const;
   std::string RenderDataObjectValue(const std::string& name, const Type* declaredType, const Any* value,
                                     const MoRef* parent, const std::string& pathPrefix, bool linkMode,
                                     const Type*& shownType) const;
   std::string RenderReference(const Any* value, const Type*& shownType) const;
   void RenderObjectArray(const std::string& name, const Type* elementType, const Any* array, const MoRef* parent,
                          const std::string& pathPrefix, Lattix::Writer* writer, bool linkMode) const;
   void RenderReferenceArray(const Type* elementType, const Any* array, const MoRef* parent,
                             const std::string& pathPrefix, Lattix::Writer* writer, bool linkMode) const;
   template <class Stored, class Boxed>
   void RenderPrimitiveElements(const Type* kindType, const Any* array, Lattix::Writer* writer) const;
   // The link to the data-object page at a property path under the parent.
   std::string DataObjectLink(const MoRef* parent, const std::string& path, const std::string& text) const;
   void LogVerbose(const char* format, const std::string& argument) const;

   bool pandlMode_;
   bool displayObjectName_;
   Lattix::Ref<Version> version_;
   ResolveFn resolve_;
   Lattix::Ref<Lattix::Service::Logger> logger_;
   Lattix::Ref<Lattix::Session> session_;
   std::string basePath_;
};

} // namespace Plexo

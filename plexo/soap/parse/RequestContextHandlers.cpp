/*
 * Reads a SOAP request from the envelope down to the call's arguments, one handler per nesting
 * level, and writes what it finds through the shared RequestParts. Each handler creates and owns
 * the handler of its child element and returns a bare pointer to it; null means the element is
 * refused and the log says why. Order matters: header entries come before the body, the method
 * element's start selects the version and then the method, and only then can the target and
 * arguments be read. Arguments are matched to the declared parameters by one forward walk, so they
 * must arrive in declaration order.
 */
#include "plexo/soap/parse/RequestContextHandlers.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Soap {
namespace Parse {

namespace {

// Every WS-Security namespace begins with this.
const char WSS_NAMESPACE_PREFIX[] = "http://docs.oasis-open.org/wss";
// Its presence on the sent name makes the call asynchronous, and it is also added to a plain name
// when looking for a task method.
const char TASK_SUFFIX[] = "_Task";
// Matched on the local name alone; the entry's namespace serves as the key of the version URI.
const char VERSION_URI_ENTRY[] = "versionURI";
// Matched on the local name alone, whatever the namespace. Such an entry is not stored in the
// request context.
const char SECURITY_ENTRY[] = "Security";
const char MUST_UNDERSTAND_ATTRIBUTE[] = "mustUnderstand";
const char STRING_TYPE[] = "string";
// The colon is part of the suffix, so "xsd:string" matches with whatever prefix, but
// "xsd:mystring" does not.
const char STRING_TYPE_SUFFIX[] = ":string";

// Compares the resolved namespace and the local name, so the prefix the sender chose plays no
// part.
bool IsElement(const std::string& namespaceUri, const std::string& localName, const SoapQualifiedName& name)
{
   return namespaceUri == name.namespaceUri && localName == name.localName;
}

bool IsSecurityNamespace(const std::string& namespaceUri)
{
   return Lattix::StartsWith(namespaceUri, WSS_NAMESPACE_PREFIX);
}

// Only sets the flag and does not clear it, so one hit anywhere in the header lasts for the whole
// request.
void CheckSecurityNamespace(const std::string& namespaceUri, bool* securityHeaderSeen)
{
   if (IsSecurityNamespace(namespaceUri)) {
      *securityHeaderSeen = true;
   }
}

// Returns null so that a caller can log the reason and refuse the element in one return statement.
ContextHandler* RefuseTag(const std::string& qualifiedName, std::string& log)
{
   Lattix::FormatAppend(log, "\nUnexpected element tag \"%1\" seen", qualifiedName);
   return nullptr;
}

} // namespace

// ---- RequestContextHandler

RequestContextHandler::RequestContextHandler(const RequestParts& parts) : parts_(parts) {}

RequestContextHandler::~RequestContextHandler() = default;

// The envelope's handler refers to this object's copy of the parts, as do the handlers below it,
// so this root must outlive them all.
ContextHandler* RequestContextHandler::SelectContextHandler(const std::string& qualifiedName,
                                                            const std::string& namespaceUri,
                                                            const std::string& localName, std::string& log)
{
   if (!IsElement(namespaceUri, localName, SOAP_ENVELOPE_NAME)) {
      return RefuseTag(qualifiedName, log);
   }
   envelope_.reset(new RequestSOAPEnvelopeContextHandler(parts_));
   return envelope_.get();
}

bool RequestContextHandler::EndContext(std::string& log)
{
   if (!envelope_) {
      log += "\nSOAP envelope not found";
      return false;
   }
   return true;
}

// The method is still null when the failure came before the body's method element was resolved, or
// in a property fetch whose accessor was not yet found. The log then says so and names no method.
void RequestContextHandler::AbortContext(std::string& log)
{
   const ManagedMethod* method = parts_.method->Get();
   if (method == nullptr) {
      log += "\nwhile parsing HTTP request before method was determined";
      return;
   }
   Lattix::FormatAppend(log, "\nwhile parsing HTTP request for method %1\non object of type %2", method->GetName(),
                        method->GetDeclaringType()->GetName());
}

// ---- RequestSOAPEnvelopeContextHandler

RequestSOAPEnvelopeContextHandler::RequestSOAPEnvelopeContextHandler(const RequestParts& parts) : parts_(parts) {}

RequestSOAPEnvelopeContextHandler::~RequestSOAPEnvelopeContextHandler() = default;

// Accepts at most one header and exactly one body, in that order. The existing child handlers
// double as the record of what has been seen.
ContextHandler* RequestSOAPEnvelopeContextHandler::SelectContextHandler(const std::string& qualifiedName,
                                                                        const std::string& namespaceUri,
                                                                        const std::string& localName,
                                                                        std::string& log)
{
   if (IsElement(namespaceUri, localName, SOAP_HEADER_NAME)) {
      if (header_) {
         log += "\nmultiple SOAP header tags found";
         return nullptr;
      }
      // Header entries feed the version selection that the body triggers, so a header arriving
      // afterwards would be too late.
      if (body_) {
         log += "SOAP header should be before SOAP body";
         return nullptr;
      }
      header_.reset(new RequestSOAPHeaderContextHandler(parts_));
      return header_.get();
   }
   if (IsElement(namespaceUri, localName, SOAP_BODY_NAME)) {
      if (body_) {
         log += "\nmultiple SOAP body tags found";
         return nullptr;
      }
      *parts_.bodyReached = true;
      // The bodyReached flag is already set here, so it stays true even if something inside the
      // body is refused later.
      body_.reset(new RequestSOAPBodyContextHandler(parts_));
      return body_.get();
   }
   return RefuseTag(qualifiedName, log);
}

// The header may be absent, but the body may not.
bool RequestSOAPEnvelopeContextHandler::EndContext(std::string& log)
{
   if (!body_) {
      log += "\nSOAP body not found";
      return false;
   }
   return true;
}

void RequestSOAPEnvelopeContextHandler::AbortContext(std::string& log)
{
   log += "\nwhile parsing SOAP envelope";
}

// ---- RequestSOAPHeaderContextHandler

RequestSOAPHeaderContextHandler::RequestSOAPHeaderContextHandler(const RequestParts& parts) : parts_(parts) {}

RequestSOAPHeaderContextHandler::~RequestSOAPHeaderContextHandler() = default;

ContextHandler* RequestSOAPHeaderContextHandler::SelectContextHandler(const std::string&,
                                                                      const std::string& namespaceUri,
                                                                      const std::string& localName, std::string&)
{
   // The entry's own element is checked here because its handler is told only of its attributes
   // and children.
   CheckSecurityNamespace(namespaceUri, parts_.securityHeaderSeen);
   // Replaces the previous entry's handler. Siblings do not overlap, so that one has finished, and
   // what it read is already in the parts.
   entry_.reset(new RequestSOAPHeaderChildContextHandler(parts_, namespaceUri, localName));
   return entry_.get();
}

void RequestSOAPHeaderContextHandler::AbortContext(std::string& log)
{
   log += "\nwhile parsing SOAP header";
}

// ---- WSSCheckerContextHandler

WSSCheckerContextHandler::WSSCheckerContextHandler(bool* securityHeaderSeen) : securityHeaderSeen_(securityHeaderSeen)
{
}

// The chain is as deep as the header entry; unlinked one by one so that a
// deep entry cannot exhaust the stack on destruction.
WSSCheckerContextHandler::~WSSCheckerContextHandler()
{
   std::unique_ptr<WSSCheckerContextHandler> next = std::move(nested_);
   while (next) {
      // The link is taken out before its owner is destroyed. Each checker thus dies with an empty
      // nested_, and its destructor does not go on into the next one, however many there are.
      std::unique_ptr<WSSCheckerContextHandler> after = std::move(next->nested_);
      next = std::move(after);
   }
}

// A security namespace can occur on an attribute of an otherwise ordinary element, so attributes
// have to be asked for.
bool WSSCheckerContextHandler::WantsAttributes()
{
   return true;
}

bool WSSCheckerContextHandler::SetAttribute(const std::string&, const std::string& namespaceUri, const std::string&,
                                            const std::string&, std::string&)
{
   CheckSecurityNamespace(namespaceUri, securityHeaderSeen_);
   return true;
}

// The checker holds no state about a single element, so one nested checker serves all siblings at
// a level. A hundred children side by side need one checker, while a hundred nested levels need a
// hundred.
ContextHandler* WSSCheckerContextHandler::SelectContextHandler(const std::string&, const std::string& namespaceUri,
                                                               const std::string&, std::string&)
{
   CheckSecurityNamespace(namespaceUri, securityHeaderSeen_);
   if (!nested_) {
      nested_.reset(new WSSCheckerContextHandler(securityHeaderSeen_));
   }
   return nested_.get();
}

// ---- RequestSOAPHeaderChildContextHandler

RequestSOAPHeaderChildContextHandler::RequestSOAPHeaderChildContextHandler(const RequestParts& parts,
                                                                           const std::string& namespaceUri,
                                                                           const std::string& localName)
   : parts_(parts), namespaceUri_(namespaceUri), localName_(localName)
{
}

RequestSOAPHeaderChildContextHandler::~RequestSOAPHeaderChildContextHandler() = default;

bool RequestSOAPHeaderChildContextHandler::WantsXsiType()
{
   return true;
}

// Compares the text as written and does not resolve its prefix. "string" and "xsd:string" count as
// string and "xsd:int" as another type. With no type attribute at all, neither IsTypedAsString nor
// IsTypedOtherwise holds.
bool RequestSOAPHeaderChildContextHandler::SetXsiType(const std::string& value, std::string&)
{
   typeSeen_ = true;
   typeIsString_ = value == STRING_TYPE || Lattix::EndsWith(value, STRING_TYPE_SUFFIX);
   return true;
}

bool RequestSOAPHeaderChildContextHandler::WantsAttributes()
{
   return true;
}

// Keeps the envelope's mustUnderstand apart from one in another namespace or in none, because
// attributes can come in either order. StartContext settles which one counts.
bool RequestSOAPHeaderChildContextHandler::SetAttribute(const std::string&, const std::string& namespaceUri,
                                                        const std::string& localName, const std::string& value,
                                                        std::string&)
{
   CheckSecurityNamespace(namespaceUri, parts_.securityHeaderSeen);
   if (localName != MUST_UNDERSTAND_ATTRIBUTE) {
      return true;
   }
   if (namespaceUri == SOAP_ENVELOPE_NAMESPACE) {
      envelopeMustUnderstandSeen_ = true;
      // Only a value equal to ONE_TEXT turns it on; other text leaves it false and is not refused.
      envelopeMustUnderstand_ = value == ONE_TEXT;
   } else {
      mustUnderstand_ = value == ONE_TEXT;
   }
   return true;
}

// Needs the type and all attributes to have been delivered first. An untyped or string entry
// passes, while one of another type is refused if it must be understood or is a version URI.
bool RequestSOAPHeaderChildContextHandler::StartContext(std::string& log)
{
   // The envelope's own attribute decides over any other of that name.
   if (envelopeMustUnderstandSeen_) {
      mustUnderstand_ = envelopeMustUnderstand_;
   }
   if (!IsTypedOtherwise()) {
      return true;
   }
   if (mustUnderstand_) {
      log += "xsi type, if present for tag with mustUnderstand=1, must be \"string\"";
      return false;
   }
   if (localName_ == VERSION_URI_ENTRY) {
      log += "xsi type, if present for <versionURI> tag, must be \"string\"";
      return false;
   }
   // An entry of another type that nobody insists on is let through but ignored: its text is
   // dropped and EndContext stores nothing.
   return true;
}

ContextHandler* RequestSOAPHeaderChildContextHandler::SelectContextHandler(const std::string& qualifiedName,
                                                                           const std::string& namespaceUri,
                                                                           const std::string&, std::string& log)
{
   // An entry declared as string can hold text only, so a child element is an error. An untyped
   // entry may have children, which are merely searched for security namespaces.
   if (IsTypedAsString()) {
      return RefuseTag(qualifiedName, log);
   }
   CheckSecurityNamespace(namespaceUri, parts_.securityHeaderSeen);
   if (!checker_) {
      checker_.reset(new WSSCheckerContextHandler(parts_.securityHeaderSeen));
   }
   return checker_.get();
}

// Gathers the entry's own text. Text inside child elements goes to the checker, so "x<b>y</b>z" is
// meant to give "xz".
bool RequestSOAPHeaderChildContextHandler::OnCharacters(const char* data, int length, std::string&)
{
   if (!IsTypedOtherwise()) {
      text_.append(data, static_cast<size_t>(length));
   }
   return true;
}

// An ignored entry leaves at once. A version URI is recorded and then also stored like an ordinary
// entry, because that branch does not return; a "Security" entry leaves before anything is stored.
bool RequestSOAPHeaderChildContextHandler::EndContext(std::string& log)
{
   if (IsTypedOtherwise()) {
      return true;
   }
   if (localName_ == VERSION_URI_ENTRY) {
      // An earlier entry of the same namespace stays.
      parts_.versionUris->emplace(namespaceUri_, text_);
   }
   if (localName_ == SECURITY_ENTRY) {
      // The entry's own text is not shown: it may hold a credential.
      if (!Lattix::Trim(text_).empty()) {
         log += "\nUnexpected text in SOAP header element \"Security\"";
         return false;
      }
      return true;
   }
   // A second entry of the same local name throws the context's already-exists error.
   Lattix::Ref<Any> value(Primitive<std::string>::Create(text_));
   // The key is the local name alone, so entries that differ only in namespace share one key.
   parts_.requestContext->SetValue(localName_, value.Get());
   return true;
}

void RequestSOAPHeaderChildContextHandler::AbortContext(std::string& log)
{
   if (IsTypedAsString()) {
      Lattix::FormatAppend(log, "\nwhile parsing string child of SOAP header with local name \"%1\"", localName_);
   } else {
      Lattix::FormatAppend(log, "\nwhile parsing child of SOAP header with local name \"%1\"", localName_);
   }
}

// ---- RequestSOAPBodyContextHandler

RequestSOAPBodyContextHandler::RequestSOAPBodyContextHandler(const RequestParts& parts) : parts_(parts) {}

RequestSOAPBodyContextHandler::~RequestSOAPBodyContextHandler() = default;

// Works in a fixed order: record the namespace, select the version, resolve the method, then build
// the method's handler. The namespace is stored first so that selectVersion, which takes no
// arguments, can find it there.
ContextHandler* RequestSOAPBodyContextHandler::SelectContextHandler(const std::string&,
                                                                    const std::string& namespaceUri,
                                                                    const std::string& localName, std::string& log)
{
   if (method_) {
      log += "\nmultiple request method tags found";
      return nullptr;
   }
   *parts_.methodNamespace = namespaceUri;
   // The selector has written its reason when it refuses.
   if (!parts_.selectVersion()) {
      return nullptr;
   }
   // ResolveMethod and the method's handler use the version without testing it for null.
   LATTIX_ASSERT(parts_.version->Get() != nullptr);
   // For a fetch the method part is left untouched, and its being null is how the next handler
   // recognises a property fetch. It must therefore be null when the request starts.
   if (localName == FETCH_METHOD) {
      // The accessor is known once the property's name has been read.
      *parts_.synchronous = true;
   } else if (!ResolveMethod(localName, log)) {
      return nullptr;
   }
   // Must follow the resolution above, because the constructor copies the version and method out
   // of the parts.
   method_.reset(new RequestMethodContextHandler(parts_));
   return method_.get();
}

// Finds the method for the sent name, trying the task form second. The synchronous flag follows
// the name as sent and not the method found: "Copy" may resolve to the method called "Copy_Task"
// on the wire and is then synchronous, while "Copy_Task" itself is not.
bool RequestSOAPBodyContextHandler::ResolveMethod(const std::string& localName, std::string& log)
{
   Version* version = parts_.version->Get();
   ManagedMethod* method = nullptr;
   try {
      // An unknown name is reported by an exception, which is swallowed so that the task form can
      // still be tried.
      method = version->GetMethodByWsdlName(localName);
   } catch (const Lattix::NotFoundException&) {
   }
   if (method == nullptr && !Lattix::EndsWith(localName, TASK_SUFFIX)) {
      // A task method called by its name without "_Task", where its type
      // answers to that name.
      try {
         ManagedMethod* task = version->GetMethodByWsdlName(localName + TASK_SUFFIX);
         // Guards against a chance match: for "Copy", the type that declares "Copy_Task" must
         // itself return that same method when asked for "Copy".
         if (task->GetDeclaringType()->FindMethod(localName) == task) {
            method = task;
         }
      } catch (const Lattix::NotFoundException&) {
      }
   }
   if (method == nullptr) {
      Lattix::FormatAppend(log, "Unable to resolve WSDL method name %1 in %2 (%3)", localName,
                           version->GetAltNamespace(), version->GetName());
      return false;
   }
   *parts_.method = method;
   // The method has been stored before this test, so the log written on abort can name it even
   // when the version does not offer it.
   if (!method->IsVisibleIn(version)) {
      Lattix::FormatAppend(log, "Method \"%1\"%2\"%3\".", localName, " is not defined in version ", version->GetName());
      return false;
   }
   *parts_.synchronous = !Lattix::EndsWith(localName, TASK_SUFFIX);
   return true;
}

bool RequestSOAPBodyContextHandler::EndContext(std::string& log)
{
   if (!method_) {
      log += "\nrequest method tag not found";
      return false;
   }
   return true;
}

void RequestSOAPBodyContextHandler::AbortContext(std::string& log)
{
   log += "\nwhile parsing SOAP body";
}

// ---- RequestMethodContextHandler

RequestMethodContextHandler::RequestMethodContextHandler(const RequestParts& parts)
   : parts_(parts), version_(parts.version->Get()), method_(parts.method->Get()), parameters_(nullptr)
{
   // For a property fetch parameters_ stays null. SelectArgument and EndMethodCall dereference it
   // untested, so they may be reached only when method_ is set.
   if (method_ != nullptr) {
      parameters_ = &method_->GetParameters();
   }
   // The list must start empty, since an argument's position in it is its parameter's index.
   parts_.arguments->clear();
}

RequestMethodContextHandler::~RequestMethodContextHandler() = default;

// Goes by local names and ignores the namespace. "_this" has to come first, and what may follow
// depends on whether a method is already known.
ContextHandler* RequestMethodContextHandler::SelectContextHandler(const std::string& qualifiedName,
                                                                  const std::string&, const std::string& localName,
                                                                  std::string& log)
{
   if (localName == THIS_PARAMETER) {
      if (this_) {
         log += "\nmultiple <_this> tags seen";
         return nullptr;
      }
      // The reference's "type" attribute decides the target's type.
      this_ = CreateContextHandler(version_, GetManagedObjectType(), false, &unsetFields_, parts_.referenceContext);
      return this_.get();
   }
   if (!this_) {
      Lattix::FormatAppend(log, "\nGot <%1> tag when expecting <_this> tag", localName);
      return nullptr;
   }
   if (method_ == nullptr) {
      return SelectPropertyName(qualifiedName, localName, log);
   }
   return SelectArgument(qualifiedName, localName, log);
}

ContextHandler* RequestMethodContextHandler::SelectPropertyName(const std::string& qualifiedName,
                                                                const std::string& localName, std::string& log)
{
   if (localName != PROP_PARAMETER) {
      return RefuseTag(qualifiedName, log);
   }
   if (prop_) {
      log += "\nUnexpected multiple occurrances of property tag";
      return nullptr;
   }
   // Reading the name as a string is what lets EndPropertyFetch count on a boxed string.
   prop_ = CreateContextHandler(version_, GetStringType(), false, &unsetFields_, parts_.referenceContext);
   return prop_.get();
}

// Walks the parameters forward and never back. With a, optional b and c declared and only a and c
// sent, the tag c stores a at index 0, gives b its default at index 1 and starts reading c at
// index 2. Sending b after c is refused, because the cursor has already passed it.
ContextHandler* RequestMethodContextHandler::SelectArgument(const std::string& qualifiedName,
                                                            const std::string& localName, std::string& log)
{
   const std::vector<DataField*>& parameters = *parameters_;
   if (cursor_ >= parameters.size()) {
      Lattix::FormatAppend(log, "\nTag %1 seen with no more properties expected.", qualifiedName);
      return nullptr;
   }
   // A live argument_ belongs to the parameter at cursor_. The same tag again is a further element
   // of an array and gets the same handler, so the values add up in one result; another tag closes
   // the argument.
   if (argument_) {
      const DataField* current = parameters[cursor_];
      if (localName == current->GetName()) {
         if (current->IsArray()) {
            return argument_.get();
         }
         Lattix::FormatAppend(log, "\nSingle field %1 provided multiple times", current->GetName());
         return nullptr;
      }
      FinishArgument();
   }
   for (; cursor_ < parameters.size(); ++cursor_) {
      const DataField* parameter = parameters[cursor_];
      // A parameter the version lacks cannot be matched by name and is not missed when absent,
      // even if it is required. It still takes up its place in the list.
      bool inVersion = parameter->IsVisibleIn(version_);
      if (inVersion && localName == parameter->GetName()) {
         break;
      }
      if (inVersion && !parameter->IsOptional()) {
         Lattix::FormatAppend(log, "\nRequired parameter %1 is missing", parameter->GetName());
         return nullptr;
      }
      AppendDefaultArgument(parameter);
   }
   // No remaining parameter has this name: it is unknown, out of order or not in the version.
   if (cursor_ >= parameters.size()) {
      return RefuseTag(qualifiedName, log);
   }
   const DataField* parameter = parameters[cursor_];
   Type* type = parameter->GetType();
   // The array flag is false even for an array parameter, because the type passed is then the
   // array type itself.
   argument_ = CreateContextHandler(version_, type, false, &unsetFields_, parts_.referenceContext);
   if (!argument_) {
      Lattix::FormatAppend(log, "\nNo handler found to parse parameter %1 of type %2, kind %3", parameter->GetName(),
                           type->GetName(), type->GetKind());
      return nullptr;
   }
   return argument_.get();
}

// Needs a live argument_. The result is taken before the handler is destroyed, and pushing the
// value together with advancing the cursor keeps the list's length equal to the cursor.
void RequestMethodContextHandler::FinishArgument()
{
   Lattix::Ref<Any> value;
   argument_->GetResult(value);
   parts_.arguments->push_back(value);
   argument_.reset();
   ++cursor_;
}

// Leaves the cursor alone; the calling loops advance it.
void RequestMethodContextHandler::AppendDefaultArgument(const DataField* parameter)
{
   Lattix::Ref<Any> value;
   Type* type = parameter->GetType();
   // An array that was not sent becomes an empty array, while other kinds become null.
   if (type->GetKind() == KIND_ARRAY) {
      static_cast<ArrayType*>(type)->CreateInstance(value);
   }
   parts_.arguments->push_back(value);
}

// Runs once all children have been read, when the "_this" reference is complete and can be turned
// into the target.
bool RequestMethodContextHandler::EndContext(std::string& log)
{
   if (!this_) {
      log += "\nExpected <_this> tag not found";
      return false;
   }
   Lattix::Ref<Any> reference;
   this_->GetResult(reference);
   // The cast gives null both for an empty result and for an object of another kind, so one test
   // covers the two.
   MoRef* target = dynamic_cast<MoRef*>(reference.Get());
   if (target == nullptr) {
      log += "\nThe <_this> tag names no object";
      return false;
   }
   *parts_.target = target;
   // The target is already stored at this split, because the property is looked up on the target's
   // type.
   if (method_ == nullptr) {
      return EndPropertyFetch(log);
   }
   return EndMethodCall(log);
}

bool RequestMethodContextHandler::EndPropertyFetch(std::string& log)
{
   if (!prop_) {
      log += "\nExpected <prop> tag not found";
      return false;
   }
   Lattix::Ref<Any> nameValue;
   prop_->GetResult(nameValue);
   const auto* text = dynamic_cast<const Primitive<std::string>*>(nameValue.Get());
   LATTIX_ASSERT(text != nullptr);
   // Refers to the string inside nameValue, which must stay alive as long as name is used.
   const std::string& name = text->GetValue();
   // A target without a managed type is reported in the same way as an unknown property.
   ManagedObjectType* type = parts_.target->Get()->GetManagedType();
   ManagedPropertyImpl* property = type != nullptr ? type->FindProperty(name) : nullptr;
   if (property == nullptr) {
      Lattix::FormatAppend(log, "\nUnable to locate property \"%1\"", name);
      return false;
   }
   ManagedMethod* accessor = property->GetAccessor();
   if (accessor == nullptr) {
      Lattix::FormatAppend(log, "\nUnable to find accessor for property \"%1\"", name);
      return false;
   }
   // Known from here on, also to the explanation of a refusal.
   *parts_.method = accessor;
   if (!accessor->IsVisibleIn(version_)) {
      Lattix::FormatAppend(log, "\nAccessor for property \"%1\" not visible in version %2", name,
                           version_->GetName());
      return false;
   }
   // Accessors are invoked with an empty argument list.
   parts_.arguments->clear();
   return true;
}

// No further tag closes the last argument, so it is finished here. The rest of the parameters then
// get defaults or, if required and visible, fail the call; on success the list has one entry per
// declared parameter.
bool RequestMethodContextHandler::EndMethodCall(std::string& log)
{
   if (argument_) {
      FinishArgument();
   }
   const std::vector<DataField*>& parameters = *parameters_;
   for (; cursor_ < parameters.size(); ++cursor_) {
      const DataField* parameter = parameters[cursor_];
      if (parameter->IsVisibleIn(version_) && !parameter->IsOptional()) {
         Lattix::FormatAppend(log, "\nRequired parameter %1 is missing", parameter->GetName());
         return false;
      }
      AppendDefaultArgument(parameter);
   }
   return true;
}

// Tests the method known at construction, so a fetch is still described as a fetch after its
// accessor has been found. The root handler reads the parts instead and names the accessor.
void RequestMethodContextHandler::AbortContext(std::string& log)
{
   if (method_ == nullptr) {
      log += "\nwhile parsing call information for managed property fetch";
      return;
   }
   Lattix::FormatAppend(log, "\nwhile parsing call information for method %1", method_->GetWsdlName());
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo

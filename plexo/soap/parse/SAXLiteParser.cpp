/*
 * Feeds XML to expat piece by piece and turns its callbacks into calls on a stack of context
 * handlers, the innermost open element on top. Callers set a root context, then alternate
 * GetBuffer and ParseBuffer until the final piece, whose success also ends the root. Namespace
 * prefixes are resolved here, against scopes that are opened and closed along with the stack
 * entries. A refusal, an exception or an XML error stops expat, lets the open handlers add to the
 * log from the inside out, and resets the parser. Handlers are borrowed and must outlive their
 * entries.
 */
#include "plexo/soap/parse/SAXLiteParser.h"

#include <expat.h>

#include <climits>
#include <cstring>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/soap/parse/ContextHandler.h"
#include "plexo/soap/SoapNames.h"

// Calling-sequence faults of the parser's users.
#define SAX_PARSER_ASSERT(condition)                                   \
   do {                                                                \
      if (!(condition)) {                                              \
         ::Lattix::Panic("ASSERT %s:%d\n", PARSER_SOURCE, __LINE__);   \
      }                                                                \
   } while (0)

namespace Plexo {
namespace Soap {
namespace Parse {

namespace {

// A fixed text instead of __FILE__, so panic messages don't depend on the path used in the build.
const char* const PARSER_SOURCE = "plexo/soap/parse/SAXLiteParser";


// A handler call whose exceptions become log text: a framework exception
// with its message, anything else with the fixed text. Either answers false.
template <class Call>
bool CallHandler(std::string& log, const Call& call, const char* unexpectedFormat,
                 const char* unknownText)
{
   // Callers can't tell a refusal from an exception by the result, and needn't: both lead to an
   // abort. Handler calls without a bool result are wrapped in a lambda that returns true.
   try {
      return call();
   } catch (const Lattix::Exception& error) {
      Lattix::FormatAppend(log, unexpectedFormat, error.GetMessage());
   } catch (...) {
      log += unknownText;
   }
   return false;
}

// "xmlns" declares the default namespace, "xmlns:p" the prefix p; any other
// name is an ordinary attribute.
bool IsNamespaceDeclaration(const char* name, std::string& prefix)
{
   if (std::strcmp(name, "xmlns") == 0) {
      prefix.clear();
      return true;
   }
   // A bare "xmlns:" with nothing after the colon is not taken as a declaration, and prefix is
   // then left as it was.
   if (std::strncmp(name, "xmlns:", 6) == 0 && name[6] != '\0') {
      prefix = name + 6;
      return true;
   }
   return false;
}

bool IsNamespaceDeclaration(const char* name)
{
   std::string prefix;
   return IsNamespaceDeclaration(name, prefix);
}

} // namespace

// The expat callbacks. Nothing may unwind through expat's frames, so a
// failure of the parser's own code (memory) still ends in an abort.
struct SAXLiteParser::Callbacks {
   static SAXLiteParser& Self(void* userData) { return *static_cast<SAXLiteParser*>(userData); }

   // Expat is a C library, so an exception must be caught before control returns to it. Exceptions
   // from handlers are already dealt with inside the step; what arrives here comes from the
   // parser's own work, such as a failed allocation.
   template <class Step>
   static void Guarded(SAXLiteParser& self, const Step& step)
   {
      try {
         step();
      } catch (...) {
         self.AbortAfterOwnFailure();
      }
   }

   static void XMLCALL StartElement(void* userData, const XML_Char* name, const XML_Char** attributes)
   {
      SAXLiteParser& self = Self(userData);
      // Noted before the step runs, while expat still reports the position of this event.
      self.NoteEvent();
      Guarded(self, [&] { self.OnStartElement(name, attributes); });
   }

   static void XMLCALL EndElement(void* userData, const XML_Char*)
   {
      SAXLiteParser& self = Self(userData);
      self.NoteEvent();
      Guarded(self, [&] { self.OnEndElement(); });
   }

   static void XMLCALL CharacterData(void* userData, const XML_Char* data, int length)
   {
      SAXLiteParser& self = Self(userData);
      self.NoteEvent();
      Guarded(self, [&] { self.OnCharacterData(data, length); });
   }

   static void XMLCALL EntityDeclaration(void* userData, const XML_Char* entityName, int, const XML_Char*,
                                         int, const XML_Char*, const XML_Char*, const XML_Char*,
                                         const XML_Char*)
   {
      SAXLiteParser& self = Self(userData);
      Guarded(self, [&] { self.OnEntityDeclaration(entityName); });
   }

   static void XMLCALL SkippedEntity(void* userData, const XML_Char* entityName, int)
   {
      SAXLiteParser& self = Self(userData);
      Guarded(self, [&] { self.OnSkippedEntity(entityName); });
   }

   // The document names an external document type or refers to a parameter
   // entity, and does not say it stands alone.
   static int XMLCALL NotStandalone(void* userData)
   {
      // Expat no longer treats an undeclared entity as an error in such a document, so start tags
      // with attributes are searched for skipped references from here on.
      Self(userData).entitiesUnchecked_ = true;
      // Any nonzero value lets expat go on; zero would end the parse with a "not standalone"
      // error.
      return XML_STATUS_OK;
   }
};

// A maxDepth or maxElements of zero or less switches that limit off, while bufferSize must be
// positive.
SAXLiteParser::SAXLiteParser(int32_t bufferSize, int32_t maxDepth, int32_t maxElements)
   : parser_(nullptr), bufferSize_(bufferSize), maxDepth_(maxDepth), maxElements_(maxElements)
{
   SAX_PARSER_ASSERT(bufferSize > 0);
   // Created without expat's namespace processing, so names arrive as written, such as
   // "soapenv:Body", and ResolveName splits them.
   parser_ = XML_ParserCreate(nullptr);
   SAX_PARSER_ASSERT(parser_ != nullptr);
   Reset();
}

SAXLiteParser::~SAXLiteParser()
{
   XML_ParserFree(parser_);
}

// Adds to the outermost scope, which is the parent of all scopes that documents open. Reset leaves
// it in place, so the bindings also hold for later documents. Adding a prefix again replaces its
// URI.
void SAXLiteParser::AddNamespace(const std::string& prefix, const std::string& uri)
{
   SAX_PARSER_ASSERT(stack_.empty());
   if (scopes_.empty()) {
      scopes_.emplace_front();
   }
   scopes_.front().own[prefix] = uri;
   scopes_.front().Seal();
}

// Caches the default namespace, so that unprefixed names need no walk up the scopes. The pointer
// may lead into own, so Seal must run again whenever own is changed or moved, and the parent must
// have been sealed before. With xmlns="u" on the outer element and just xmlns:p="v" on the inner,
// the inner scope takes over the pointer to "u".
void SAXLiteParser::Scope::Seal()
{
   auto binding = own.find(std::string());
   defaultUri = binding != own.end() ? &binding->second : parent != nullptr ? parent->defaultUri : nullptr;
}

const std::string* SAXLiteParser::Scope::Find(const std::string& prefix) const
{
   if (prefix.empty()) {
      return defaultUri;
   }
   // The search goes from the innermost scope outwards, so a redeclared prefix hides the outer
   // binding.
   for (const Scope* scope = this; scope != nullptr; scope = scope->parent) {
      auto binding = scope->own.find(prefix);
      if (binding != scope->own.end()) {
         return &binding->second;
      }
   }
   return nullptr;
}

// The stack must be empty, so a document has to end or be aborted before the next one starts. The
// element count restarts here, not in Reset.
void SAXLiteParser::SetRootContext(ContextHandler* handler)
{
   SAX_PARSER_ASSERT(stack_.empty());
   SAX_PARSER_ASSERT(handler != nullptr);
   elementCount_ = 0;
   PushEntry(handler, nullptr, false);
}

char* SAXLiteParser::GetBuffer()
{
   int size = bufferSize_;
   if (!firstBufferGiven_) {
      // The first request asks for double the size: 4096 gives 8192 once, then 4096. Above INT_MAX
      // / 2 the doubling would overflow, so it is capped. Reset does not clear the flag, so this
      // happens once in the parser's life.
      size = bufferSize_ > INT_MAX / 2 ? INT_MAX : bufferSize_ * 2;
      firstBufferGiven_ = true;
   }
   currentBuffer_ = static_cast<char*>(XML_GetBuffer(parser_, size));
   SAX_PARSER_ASSERT(currentBuffer_ != nullptr);
   return currentBuffer_;
}

// Takes the bytes that the caller put into the memory from the last GetBuffer. False means that
// the parse was aborted, the reasons are in the log and the parser has been reset.
bool SAXLiteParser::ParseBuffer(int32_t length, bool isFinal, std::string& log)
{
   SAX_PARSER_ASSERT(currentBuffer_ != nullptr);
   SAX_PARSER_ASSERT(!stack_.empty());
   SAX_PARSER_ASSERT(length >= 0);
   log_ = &log;
   aborted_ = false;

   // The final piece is not held back, since no later call would deliver it. An empty piece that
   // isn't final releases whatever is held.
   if (!isFinal && length > 0 && DefersParse(length)) {
      deferred_.append(currentBuffer_, static_cast<size_t>(length));
      length = 0;
   } else if (!deferred_.empty()) {
      length = TakeDeferred(length);
   }
   // A final call reaches expat even with no bytes, because only then can expat report a document
   // that was cut short.
   if (length > 0 || isFinal) {
      parsedBytes_ += length;
      XML_Status status = XML_ParseBuffer(parser_, length, isFinal ? XML_TRUE : XML_FALSE);
      if (status == XML_STATUS_OK) {
         // Expat has seen the document element close, so just the root entry is left. Its
         // EndContext can still refuse the document, for instance when nothing was found in it.
         if (!aborted_ && isFinal) {
            EndInnermost();
         }
      } else if (!aborted_) {
         // When a callback aborted, expat's failure status merely reflects XML_StopParser, so it
         // isn't logged as a second error.
         ReportExpatError();
      }
   }
   if (aborted_ && length != 0) {
      AppendLastBuffer(length);
   }

   log_ = nullptr;
   // Clearing the pointer forces a new GetBuffer before the next ParseBuffer, since expat may move
   // its buffer in between.
   currentBuffer_ = nullptr;
   bool goesOn = !aborted_;
   if (aborted_) {
      Reset();
   }
   return goesOn;
}

// Records the document offset just past the current event: a tag of 20 bytes at offset 100 gives
// 120.
void SAXLiteParser::NoteEvent()
{
   lastEventEnd_ = XML_GetCurrentByteIndex(parser_) + XML_GetCurrentByteCount(parser_);
}

// Expat rescans an unfinished token from its start at each parse, so a long one fed in small
// pieces would cost quadratic time. Parsing therefore waits until the new bytes at least equal
// those still without an event. With 8192 bytes parsed and the last event ending at 192, 8000 are
// open: a first piece of 4096 is held, and a second makes 8192 and is parsed.
bool SAXLiteParser::DefersParse(int32_t length) const
{
   int64_t unconsumed = parsedBytes_ - lastEventEnd_;
   return static_cast<int64_t>(deferred_.size()) + length < unconsumed;
}

// Puts the held-back bytes and the new ones into expat's buffer in one piece.
int32_t SAXLiteParser::TakeDeferred(int32_t length)
{
   // The new bytes must be copied out first, because the XML_GetBuffer call below may move or
   // overwrite the memory they are in.
   if (length > 0) {
      deferred_.append(currentBuffer_, static_cast<size_t>(length));
   }
   SAX_PARSER_ASSERT(deferred_.size() <= static_cast<size_t>(INT_MAX));
   int32_t total = static_cast<int32_t>(deferred_.size());
   currentBuffer_ = static_cast<char*>(XML_GetBuffer(parser_, total));
   SAX_PARSER_ASSERT(currentBuffer_ != nullptr);
   std::memcpy(currentBuffer_, deferred_.data(), deferred_.size());
   // Swapping with an empty string releases the memory, which clear() would usually keep.
   std::string().swap(deferred_);
   return total;
}

// For failures outside the XML itself, when the caller can't supply the rest of the document.
void SAXLiteParser::AbortWithLog(std::string& log)
{
   log_ = &log;
   // What was read so far is parsed, so that the unwinding names the elements it opened.
   if (!deferred_.empty()) {
      aborted_ = false;
      int32_t length = TakeDeferred(0);
      parsedBytes_ += length;
      if (XML_ParseBuffer(parser_, length, XML_FALSE) != XML_STATUS_OK && !aborted_) {
         ReportExpatError();
      }
   }
   // If parsing the held bytes has already aborted, the stack is empty and this adds nothing more
   // to the log.
   Abort();
   log_ = nullptr;
   currentBuffer_ = nullptr;
   Reset();
}

// XML_ParserReset drops the handlers and the user data, so they have to be installed again each
// time. The byte counts restart with expat's offsets. The handler stack and the scopes are not
// touched, so callers unwind first.
void SAXLiteParser::Reset()
{
   XML_Bool wasReset = XML_ParserReset(parser_, nullptr);
   SAX_PARSER_ASSERT(wasReset == XML_TRUE);
   XML_SetUserData(parser_, this);
   XML_SetElementHandler(parser_, &Callbacks::StartElement, &Callbacks::EndElement);
   XML_SetCharacterDataHandler(parser_, &Callbacks::CharacterData);
   XML_SetEntityDeclHandler(parser_, &Callbacks::EntityDeclaration);
   XML_SetSkippedEntityHandler(parser_, &Callbacks::SkippedEntity);
   XML_SetNotStandaloneHandler(parser_, &Callbacks::NotStandalone);
   entitiesUnchecked_ = false;
   std::string().swap(deferred_);
   parsedBytes_ = 0;
   lastEventEnd_ = 0;
}

// Expat may still deliver some callbacks after XML_StopParser, such as the end of an empty
// element. The aborted_ flag makes the On... methods ignore them, which matters because the stack
// is empty by then.
void SAXLiteParser::Abort()
{
   XML_StopParser(parser_, XML_FALSE);
   aborted_ = true;
   UnwindContexts();
}

// Runs inside a catch block beneath expat, so nothing may escape from it. If even logging or
// unwinding fails, the remaining entries are dropped without their AbortContext calls.
void SAXLiteParser::AbortAfterOwnFailure()
{
   XML_StopParser(parser_, XML_FALSE);
   aborted_ = true;
   try {
      *log_ += "\nUnexpected failure while reading XML";
      UnwindContexts();
   } catch (...) {
      stack_.clear();
   }
}

void SAXLiteParser::UnwindContexts()
{
   std::string& log = *log_;
   // An exception from one AbortContext is logged and the loop goes on, so the outer handlers
   // still add their part.
   while (!stack_.empty()) {
      const ContextEntry& entry = stack_.back();
      log += "\n";
      CallHandler(
         log, [&] { entry.handler->AbortContext(log); return true; },
         "Unexpected exception from AbortContext: %1", "Unknown exception from AbortContext()");
      if (entry.line >= 0 && entry.column >= 0) {
         Lattix::FormatAppend(log, "\nat line %1, column %2", entry.line, entry.column);
      }
      // The entry's reference ends here, so its position has to be logged before.
      PopEntry();
   }
}

void SAXLiteParser::PushEntry(ContextHandler* handler, const Scope* scope, bool ownsScope)
{
   // During a start tag callback expat reports where the tag begins, so abort messages point to
   // the opening of each element.
   int32_t line = static_cast<int32_t>(XML_GetCurrentLineNumber(parser_));
   int32_t column = static_cast<int32_t>(XML_GetCurrentColumnNumber(parser_));
   stack_.push_back(ContextEntry{line, column, handler, scope, ownsScope});
}

void SAXLiteParser::PopEntry()
{
   if (stack_.back().ownsScope) {
      // Scopes and entries must close in strict reverse order; otherwise names would be resolved
      // against the wrong element's declarations.
      SAX_PARSER_ASSERT(!scopes_.empty() && &scopes_.front() == stack_.back().scope);
      scopes_.pop_front();
   }
   stack_.pop_back();
}

void SAXLiteParser::ReportExpatError()
{
   const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser_));
   // Kept in members because the abort that follows ends in a reset, which wipes expat's own error
   // state.
   lastExpatError_ = text != nullptr ? text : "";
   lastExpatErrorLine_ = static_cast<int32_t>(XML_GetCurrentLineNumber(parser_));
   if (text != nullptr) {
      Lattix::FormatAppend(*log_, "\nError returned by expat parser: %1", lastExpatError_);
   } else {
      *log_ += "\nUnknown error result from expat parser";
   }
   Abort();
}

void SAXLiteParser::AppendLastBuffer(int32_t length)
{
   // Only the size: the bytes may hold passwords and session keys.
   *log_ += "\nlast buffer read:\n";
   Lattix::FormatAppend(*log_, "(%1 bytes, not shown)", length);
}

// Everything up to the choice of a child happens before anything is pushed, so an abort there
// unwinds just the elements already open. The parent sees the attributes before it is asked for a
// child and can base its choice on them. The child then gets its xsi:type, its attributes and
// StartContext, in that order.
void SAXLiteParser::OnStartElement(const char* name, const char** attributes)
{
   if (aborted_ || !CheckLimits()) {
      return;
   }
   attributes = SpecifiedAttributes(attributes);
   // Most elements carry no attributes: nothing to declare or refuse.
   bool hasAttributes = attributes[0] != nullptr;
   if (hasAttributes && entitiesUnchecked_ && !RefuseSkippedAttributeEntity()) {
      return;
   }
   Scope declared;
   bool declaresAny = false;
   if (hasAttributes && !ReadNamespaceDeclarations(attributes, declared, declaresAny)) {
      return;
   }
   // The element's own name and attributes may use its own declarations, so the scope must be
   // usable before it is stored.
   if (declaresAny) {
      declared.Seal();
   }
   const Scope* scope = declaresAny ? &declared : InnermostScope();
   // These members are reused for each element to save allocations. Handlers get references to
   // them and must copy what they want to keep.
   std::string& namespaceUri = elementUri_;
   std::string& localName = elementLocalName_;
   if ((hasAttributes && !RefuseXsiNil(name, attributes, scope)) ||
       !ResolveName(name, scope, false, namespaceUri, localName)) {
      return;
   }
   ContextHandler* parent = stack_.back().handler;
   if (!DeliverChildAttributes(parent, attributes, scope)) {
      return;
   }
   ContextHandler* child = SelectChild(parent, name, namespaceUri, localName);
   if (child == nullptr) {
      return;
   }
   if (declaresAny) {
      // Stored only once a child was accepted, so that each stored element scope has an entry that
      // removes it. The move leaves the local scope unusable, hence the new Seal and the new
      // pointer.
      scopes_.push_front(std::move(declared));
      scopes_.front().Seal();
      scope = &scopes_.front();
   }
   // Pushed before the deliveries, so that a failure in one of them also calls the child's
   // AbortContext.
   PushEntry(child, scope, declaresAny);
   if (DeliverXsiType(child, attributes, scope) && DeliverOwnAttributes(child, attributes, scope)) {
      StartChild(child);
   }
}

void SAXLiteParser::OnEndElement()
{
   if (aborted_) {
      return;
   }
   EndInnermost();
}

void SAXLiteParser::OnCharacterData(const char* data, int length)
{
   if (aborted_) {
      return;
   }
   std::string& log = *log_;
   // Expat may split one text into several calls and doesn't terminate it with a zero, so handlers
   // must go by length and gather the pieces. Whitespace between elements arrives here too.
   ContextHandler* handler = stack_.back().handler;
   if (!CallHandler(
          log, [&] { return handler->OnCharacters(data, length, log); },
          "Unexpected exception from OnCharacters(): %1", "Unknown exception from OnCharacters()")) {
      Abort();
   }
}

// Stopping at the first declaration means that no declared entity gets as far as being expanded.
// General and parameter entities are treated alike.
void SAXLiteParser::OnEntityDeclaration(const char* entityName)
{
   if (aborted_) {
      return;
   }
   Lattix::FormatAppend(*log_, "entity definition rejected for %1 - no entity definitions are allowed",
                        entityName);
   Abort();
}

// A document whose entities expat does not check (see NotStandalone) may
// refer to entities nobody declared; expat then skips them instead of failing.
void SAXLiteParser::OnSkippedEntity(const char* entityName)
{
   if (aborted_) {
      return;
   }
   Lattix::FormatAppend(*log_, "entity reference rejected for %1 - no entity references are allowed",
                        entityName);
   Abort();
}

namespace {

bool IsPredefinedEntity(const std::string& name)
{
   return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

} // namespace

// Reads the start tag as it was written, the only place an entity skipped in
// an attribute value still shows. Any reference but a character reference and
// the five predefined ones names an entity nobody declared.
bool SAXLiteParser::RefuseSkippedAttributeEntity()
{
   int offset = 0;
   int size = 0;
   const char* input = XML_GetInputContext(parser_, &offset, &size);
   int count = XML_GetCurrentByteCount(parser_);
   if (input == nullptr || offset < 0 || count <= 0 || offset + count > size) {
      return true;
   }
   // The current event is the start tag, so these bytes run from its "<" to its ">", in the
   // document's encoding.
   const char* tag = input + offset;
   const char* end = tag + count;
   for (const char* at = static_cast<const char*>(std::memchr(tag, '&', count)); at != nullptr;
        at = static_cast<const char*>(std::memchr(at + 1, '&', static_cast<size_t>(end - at - 1)))) {
      std::string name;
      // Wide encodings put zero bytes between the characters of a name.
      for (const char* letter = at + 1; letter < end && *letter != ';'; ++letter) {
         if (*letter != '\0') {
            name += *letter;
         }
      }
      // "&#65;" gives the name "#65" and passes, as does "&amp;", while "&foo;" is refused.
      if (!name.empty() && name[0] != '#' && !IsPredefinedEntity(name)) {
         OnSkippedEntity(name.c_str());
         return false;
      }
   }
   return true;
}

// The document type stays inert: defaults its attribute lists declare are
// not the element's, and expat puts them behind the ones the element specifies.
const char** SAXLiteParser::SpecifiedAttributes(const char** attributes)
{
   // Expat counts a name and its value as two, so the result is an index into the array. With one
   // specified and one defaulted attribute it is 2, and attributes[2] isn't null, so the first
   // pair is copied and terminated anew. The copy lasts until the next one is made.
   int specified = XML_GetSpecifiedAttributeCount(parser_);
   if (specified < 0 || attributes[specified] == nullptr) {
      return attributes;
   }
   specifiedAttributes_.assign(attributes, attributes + specified);
   specifiedAttributes_.push_back(nullptr);
   return specifiedAttributes_.data();
}

bool SAXLiteParser::CheckLimits()
{
   if (maxElements_ > 0) {
      // Tested before counting: a maximum of 3 admits three elements and refuses the fourth.
      if (elementCount_ >= maxElements_) {
         Lattix::FormatAppend(*log_, "XML document element count exceeds configured maximum %1", maxElements_);
         Abort();
         return false;
      }
      ++elementCount_;
   }
   // The root entry counts, so the document element is at depth 1.
   if (maxDepth_ > 0 && stack_.size() > static_cast<size_t>(maxDepth_)) {
      Lattix::FormatAppend(*log_, "XML element depth exceeds configured maximum %1", maxDepth_);
      Abort();
      return false;
   }
   return true;
}

// An element without declarations shares this scope instead of getting one of its own. Null means
// that no prefix and no default namespace is bound.
const SAXLiteParser::Scope* SAXLiteParser::InnermostScope() const
{
   return scopes_.empty() ? nullptr : &scopes_.front();
}

bool SAXLiteParser::ReadNamespaceDeclarations(const char** attributes, Scope& declared, bool& declaresAny)
{
   std::string prefix;
   // Names and values alternate in the array, hence the step of two.
   for (int i = 0; attributes[i] != nullptr; i += 2) {
      if (!IsNamespaceDeclaration(attributes[i], prefix)) {
         continue;
      }
      const char* uri = attributes[i + 1];
      // An empty URI is refused for a prefix, but xmlns="" is accepted: it binds an empty default
      // and so hides an inherited one.
      if (!prefix.empty() && *uri == '\0') {
         Lattix::FormatAppend(*log_, "Definition for namespace prefix \"%1\" has empty value", prefix);
         Abort();
         return false;
      }
      if (!declaresAny) {
         declared.parent = InnermostScope();
         declaresAny = true;
      }
      declared.own[prefix] = uri;
   }
   return true;
}

// The value isn't looked at, so xsi:nil="false" is refused as well. The local name is compared
// first, which spares other attributes the namespace lookup. Without any scope no name can belong
// to the schema instance namespace.
bool SAXLiteParser::RefuseXsiNil(const char* elementName, const char** attributes, const Scope* scope)
{
   if (scope == nullptr) {
      return true;
   }
   for (int i = 0; attributes[i] != nullptr; i += 2) {
      const char* name = attributes[i];
      const char* colon = std::strrchr(name, ':');
      const char* localName = colon != nullptr ? colon + 1 : name;
      if (std::strcmp(localName, "nil") != 0) {
         continue;
      }
      std::string prefix = colon != nullptr ? std::string(name, colon) : std::string();
      const std::string* binding = scope->Find(prefix);
      if (binding != nullptr && *binding == XML_SCHEMA_INSTANCE_NAMESPACE) {
         Lattix::FormatAppend(*log_, "\nAttribute %1 not allowed on element %2, which is not nillable.", name,
                              elementName);
         Abort();
         return false;
      }
   }
   return true;
}

// Splits a name at its last colon. An unprefixed name takes the default namespace, for attributes
// as well as elements, or an empty one if none is bound. An unknown prefix aborts here, so callers
// just return.
bool SAXLiteParser::ResolveName(const char* name, const Scope* scope, bool isAttribute, std::string& namespaceUri,
                                std::string& localName)
{
   const char* colon = std::strrchr(name, ':');
   if (colon == nullptr) {
      localName = name;
      const std::string* binding = scope != nullptr ? scope->defaultUri : nullptr;
      if (binding == nullptr) {
         // The comparison spares copying a URI that is already there, as with neighbouring
         // elements of one namespace.
         namespaceUri.clear();
      } else if (namespaceUri != *binding) {
         namespaceUri = *binding;
      }
      return true;
   }
   std::string prefix(name, colon);
   localName = colon + 1;
   if (scope != nullptr) {
      const std::string* binding = scope->Find(prefix);
      if (binding != nullptr && !binding->empty()) {
         namespaceUri = *binding;
         return true;
      }
   }
   const char* format = isAttribute ? "Attribute name %1 uses an undefined namespace prefix %2"
                                    : "Element tag %1 uses an undefined namespace prefix %2";
   Lattix::FormatAppend(*log_, format, name, prefix);
   Abort();
   return false;
}

bool SAXLiteParser::DeliverChildAttributes(ContextHandler* parent, const char** attributes, const Scope* scope)
{
   std::string& log = *log_;
   bool wanted = false;
   bool asked = CallHandler(
      log, [&] { wanted = parent->WantsChildAttributes(); return true; },
      "Unexpected exception from WantsChildAttributes: %1", "Unknown exception from WantsChildAttributes()");
   if (!asked) {
      Abort();
      return false;
   }
   // Attribute names are resolved only for a handler that wants them, so others pay nothing for
   // them.
   return !wanted || DeliverAttributes(parent, true, attributes, scope);
}

bool SAXLiteParser::DeliverOwnAttributes(ContextHandler* child, const char** attributes, const Scope* scope)
{
   std::string& log = *log_;
   bool wanted = false;
   bool asked = CallHandler(
      log, [&] { wanted = child->WantsAttributes(); return true; },
      "Unexpected exception from WantsAttributes: %1", "Unknown exception from WantsAttributes()");
   if (!asked) {
      Abort();
      return false;
   }
   return !wanted || DeliverAttributes(child, false, attributes, scope);
}

// xsi:type never reaches SetAttribute or SetChildAttribute: the element's
// handler gets it through SetXsiType when it wants it.
bool SAXLiteParser::DeliverAttributes(ContextHandler* handler, bool toChild, const char** attributes,
                                      const Scope* scope)
{
   std::string& log = *log_;
   std::string namespaceUri;
   std::string localName;
   for (int i = 0; attributes[i] != nullptr; i += 2) {
      const char* name = attributes[i];
      if (IsNamespaceDeclaration(name)) {
         continue;
      }
      if (!ResolveName(name, scope, true, namespaceUri, localName)) {
         return false;
      }
      if (localName == "type" && namespaceUri == XML_SCHEMA_INSTANCE_NAMESPACE) {
         continue;
      }
      std::string qualifiedName(name);
      std::string value(attributes[i + 1]);
      // Stays false when the handler throws, so an exception ends the parse just like a refusal.
      bool accepted = false;
      try {
         accepted = toChild ? handler->SetChildAttribute(qualifiedName, namespaceUri, localName, value, log)
                            : handler->SetAttribute(qualifiedName, namespaceUri, localName, value, log);
      } catch (const Lattix::Exception& error) {
         Lattix::FormatAppend(log, "Unexpected exception setting attribute %1: %2", qualifiedName,
                              error.GetMessage());
      } catch (...) {
         Lattix::FormatAppend(log, "Unknown exception setting attribute %1", qualifiedName);
      }
      if (!accepted) {
         Abort();
         return false;
      }
   }
   return true;
}

bool SAXLiteParser::DeliverXsiType(ContextHandler* child, const char** attributes, const Scope* scope)
{
   std::string& log = *log_;
   std::string namespaceUri;
   std::string localName;
   // Tells a name that failed to resolve from a refusal or exception of the child, since both make
   // the lambda's result false.
   bool resolved = true;
   auto deliver = [&] {
      if (!child->WantsXsiType()) {
         return true;
      }
      for (int i = 0; attributes[i] != nullptr; i += 2) {
         if (IsNamespaceDeclaration(attributes[i])) {
            continue;
         }
         if (!ResolveName(attributes[i], scope, true, namespaceUri, localName)) {
            resolved = false;
            return false;
         }
         if (localName == "type" && namespaceUri == XML_SCHEMA_INSTANCE_NAMESPACE &&
             !child->SetXsiType(std::string(attributes[i + 1]), log)) {
            return false;
         }
      }
      return true;
   };
   bool delivered = CallHandler(log, deliver, "Unexpected exception setting XSI type: %1",
                                "Unknown exception setting XSI type");
   // A name that did not resolve has aborted already.
   if (!delivered && resolved) {
      Abort();
   }
   return delivered;
}

ContextHandler* SAXLiteParser::SelectChild(ContextHandler* parent, const std::string& qualifiedName,
                                           const std::string& namespaceUri, const std::string& localName)
{
   std::string& log = *log_;
   ContextHandler* child = nullptr;
   CallHandler(
      log, [&] { child = parent->SelectContextHandler(qualifiedName, namespaceUri, localName, log); return true; },
      "Unexpected exception from SelectContextHandler: %1", "Unknown exception from SelectContextHandler()");
   // Null is the one sign of refusal, and an exception leaves child null as well. The parent keeps
   // ownership of the handler it returns.
   if (child == nullptr) {
      Abort();
   }
   return child;
}

bool SAXLiteParser::StartChild(ContextHandler* child)
{
   std::string& log = *log_;
   if (!CallHandler(
          log, [&] { return child->StartContext(log); }, "Unexpected exception from StartContext: %1",
          "Unknown exception from StartContext()")) {
      Abort();
      return false;
   }
   return true;
}

// Ends elements and, after the final piece, the root. The entry stays on the stack during
// EndContext, so a handler that fails there also gets AbortContext. Popping it afterwards closes
// the element's scope.
bool SAXLiteParser::EndInnermost()
{
   std::string& log = *log_;
   ContextHandler* handler = stack_.back().handler;
   if (!CallHandler(
          log, [&] { return handler->EndContext(log); }, "Unexpected exception from EndContext(): %1",
          "Unknown exception from EndContext()")) {
      Abort();
      return false;
   }
   PopEntry();
   return true;
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo

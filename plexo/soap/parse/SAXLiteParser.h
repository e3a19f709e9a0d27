#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

struct XML_ParserStruct;

namespace Plexo {
namespace Soap {
namespace Parse {

class ContextHandler;

// Streaming XML reader over expat: resolves namespace prefixes itself,
// bounds depth and element count, refuses entity declarations and xsi:nil,
// and drives one context handler per open element. Every refusal appends to
// the caller's log and unwinds the open elements, innermost first, each with
// its position.
//
// Use: SetRootContext, then GetBuffer / ParseBuffer pairs, the last one
// final (normally with length 0). One document per parser.
class SAXLiteParser {
public:
   // A buffer size of 0 or less is an internal error; a maximum of 0 or
   // less means no limit.
   SAXLiteParser(int32_t bufferSize, int32_t maxDepth, int32_t maxElements);
   ~SAXLiteParser();

   SAXLiteParser(const SAXLiteParser&) = delete;
   SAXLiteParser& operator=(const SAXLiteParser&) = delete;

   // Binds a prefix before parsing starts (the context stack must be empty).
   void AddNamespace(const std::string& prefix, const std::string& uri);
   // The handler of the document itself, owned by the caller.
   void SetRootContext(ContextHandler* handler);

   // expat's own input buffer: the caller reads up to the buffer size into
   // it (twice the size on the first call), then calls ParseBuffer.
   char* GetBuffer();
   // Parses the bytes placed in the current buffer. False when the document
   // was refused; the log then says why and where.
   bool ParseBuffer(int32_t length, bool isFinal, std::string& log);
   // Abandons the document from outside, e.g. when reading the input failed.
   void AbortWithLog(std::string& log);

   // expat's text and line of the last malformed-input error.
   const std::string& GetLastExpatError() const { return lastExpatError_; }
   int32_t GetLastExpatErrorLine() const { return lastExpatErrorLine_; }

private:
   // The prefixes an element declares, over the scope it was declared in: a
   // lookup walks outwards, so no element copies its parent's bindings.
   struct Scope {
      std::map<std::string, std::string> own;
      const Scope* parent = nullptr;
      // The innermost binding of the default namespace, or null; set by Seal.
      const std::string* defaultUri = nullptr;

      // To be called once the bindings are complete and the scope is where it stays.
      void Seal();
      // The innermost binding of the prefix, or null.
      const std::string* Find(const std::string& prefix) const;
   };

   struct ContextEntry {
      int32_t line;
      int32_t column;
      ContextHandler* handler;
      const Scope* scope;
      // The element declared namespaces: its scope goes when it ends.
      bool ownsScope;
   };

   struct Callbacks;
   friend struct Callbacks;

   void Reset();
   void Abort();
   void AbortAfterOwnFailure();
   void UnwindContexts();
   void PushEntry(ContextHandler* handler, const Scope* scope, bool ownsScope);
   void PopEntry();
   void ReportExpatError();
   void AppendLastBuffer(int32_t length);
   void NoteEvent();
   bool DefersParse(int32_t length) const;
   int32_t TakeDeferred(int32_t length);

   void OnStartElement(const char* name, const char** attributes);
   void OnEndElement();
   void OnCharacterData(const char* data, int length);
   void OnEntityDeclaration(const char* entityName);
   void OnSkippedEntity(const char* entityName);
   bool RefuseSkippedAttributeEntity();
   const char** SpecifiedAttributes(const char** attributes);

   // Each of these appends and aborts before answering false.
   bool CheckLimits();
   const Scope* InnermostScope() const;
   bool ReadNamespaceDeclarations(const char** attributes, Scope& declared, bool& declaresAny);
   bool RefuseXsiNil(const char* elementName, const char** attributes, const Scope* scope);
   bool ResolveName(const char* name, const Scope* scope, bool isAttribute, std::string& namespaceUri,
                    std::string& localName);
   bool DeliverChildAttributes(ContextHandler* parent, const char** attributes, const Scope* scope);
   bool DeliverOwnAttributes(ContextHandler* child, const char** attributes, const Scope* scope);
   bool DeliverAttributes(ContextHandler* handler, bool toChild, const char** attributes, const Scope* scope);
   bool DeliverXsiType(ContextHandler* child, const char** attributes, const Scope* scope);
   ContextHandler* SelectChild(ContextHandler* parent, const std::string& qualifiedName,
                               const std::string& namespaceUri, const std::string& localName);
   bool StartChild(ContextHandler* child);
   bool EndInnermost();

   XML_ParserStruct* parser_;
   int32_t bufferSize_;
   bool firstBufferGiven_ = false;
   int32_t maxDepth_;
   int32_t maxElements_;
   int32_t elementCount_ = 0;
   std::string* log_ = nullptr;
   char* currentBuffer_ = nullptr;
   bool aborted_ = false;
   // expat scans a token that spans buffers again from its start on every
   // buffer; bytes are held back here until they are as many as the bytes
   // behind the last event, so that a long token costs its length, not its
   // square.
   std::string deferred_;
   int64_t parsedBytes_ = 0;
   int64_t lastEventEnd_ = 0;
   // Set when expat stops checking that entities are declared (an external
   // document type, never read, or a parameter entity reference): it then
   // drops an undeclared entity in an attribute value without a callback.
   bool entitiesUnchecked_ = false;
   std::deque<ContextEntry> stack_;
   // Innermost first.
   std::list<Scope> scopes_;
   // The resolved name of the element being started, kept for their capacity.
   std::string elementUri_;
   std::string elementLocalName_;
   // The element's own attributes when a document type added defaults behind them.
   std::vector<const char*> specifiedAttributes_;
   std::string lastExpatError_;
   int32_t lastExpatErrorLine_ = 0;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo

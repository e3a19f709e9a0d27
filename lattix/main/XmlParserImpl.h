/*
 * Declares the parser, the document handler and the parser pool behind the public XML interfaces.
 * A pool lends out parsers, each parser holds a reference to its handler, and the handler receives
 * the events and provides the document. Both parser and handler keep state for the current parse,
 * so neither can serve two parses at once.
 */
#pragma once

#include <expat.h>

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_set>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/XmlNodeImpl.h"
#include "lattix/main/XmlParser.h"

namespace Lattix {
namespace Xml {

struct XMLDocLimits {
   // The cast comes before the shift because 1 << 31 does not fit a 32-bit int. The value is
   // 2147483648.
   int64_t maxChars = int64_t(1) << 31;
   // 2097152 nodes.
   int64_t maxNodes = int64_t(1) << 21;
   int64_t maxDepth = 8192;
};

class XMLDocHandlerImpl : public XMLHandler, public Lattix::ObjectImpl {
public:
   explicit XMLDocHandlerImpl(const XMLDocLimits& limits);

   void ProcessingInstruction(const std::string& target, const std::string& data) override;
   void StartElement(const std::string& name, int32_t line, int32_t column,
                     const char** attributes) override;
   void EndElement(const std::string& name) override;
   void StartCData() override;
   void EndCData() override;
   void Comment(const std::string& text) override;
   void CharacterData(const char* data, int length) override;
   void XmlDeclaration(const std::string& version, const std::string& encoding) override;
   void BeginDocument(Lattix::Ref<Document>& document) override;
   void BeginDocument(bool enforceLimits, Lattix::Ref<Document>& document) override;
   void Reset() override;

private:
   void CountChars(int64_t length);
   void CountNode(int64_t length);
   // Appends to the innermost open node (or the document) and checks the depth.
   void AddToCurrentParent(NodeImpl* node);
   const std::string& Intern(const std::string& text);

   // Plain pointers, which hold no references of their own.
   std::deque<NodeImpl*> openNodes_;
   DocumentImpl* document_ = nullptr;
   int64_t maxChars_;
   int64_t maxNodes_;
   int64_t maxDepth_;
   int64_t nodeCount_ = 0;
   int64_t charCount_ = 0;
   bool enforceLimits_ = false;
   // Elements of an unordered_set keep their address when the table grows, so a reference to one
   // stays good until it is erased or the set is cleared.
   std::unordered_set<std::string> internSet_;
};

class XMLParserImpl : public XMLParser, public Lattix::ObjectImpl {
public:
   explicit XMLParserImpl(XMLHandler* handler);

   void Parse(Lattix::Reader* reader, Lattix::Ref<Document>& document) override;
   void Parse(const std::string& text, Lattix::Ref<Document>& document) override;
   void Parse(Lattix::Reader* reader, bool enforceLimits, Lattix::Ref<Document>& document) override;
   void Parse(const std::string& text, bool enforceLimits,
              Lattix::Ref<Document>& document) override;
   void Parse(Lattix::Reader* reader, bool enforceLimits, int64_t maxDepth,
              Lattix::Ref<Document>& document) override;
   void SetHandler(XMLHandler* handler) override;
   // Lends the pointer without adding a reference; SetHandler may replace the handler it points
   // to.
   XMLHandler* GetHandler() const override { return handler_.Get(); }

protected:
   ~XMLParserImpl() override;

private:
   // The callbacks are plain functions for Expat and need the private handler, parser and
   // counters.
   friend struct ExpatCallbacks;

   void InstallCallbacks();
   [[noreturn]] void ReportFailure(const char* block, int32_t blockLength, const char* previous,
                                   int32_t previousLength, bool final);

   Lattix::Ref<XMLHandler> handler_;
   // Owned by this object: created in the constructor, freed in the destructor.
   XML_Parser parser_;
   bool enforceLimits_ = false;
   // Set anew by each parse; zero or less means no bound. It is separate from the maxDepth_ of
   // XMLDocHandlerImpl.
   int64_t maxDepth_ = 0;
   // Start tags seen minus end tags seen in the current parse.
   int64_t depth_ = 0;
};

class XMLParserPoolImpl : public XMLParserPool, public Lattix::System::LockableObjectImpl {
public:
   XMLParserPoolImpl();

   void GetParser(Lattix::Ref<ParserLease>& lease) override;
   // Called by the destructor of ParserLease, not by users of the pool.
   void ReturnParser(XMLParser* parser);

private:
   // Holds only parsers that are not on lease.
   std::list<Lattix::Ref<XMLParser>> idleParsers_;
};

// The logger of the parser and the document handler.
Lattix::Service::Logger* GetXmlParserLogger();

// The input with the content of secret elements (names containing "password"
// or "chapsecret") hidden, for diagnostics of a failed parse.
std::string HideSecretContent(const std::string& text);

} // namespace Xml
} // namespace Lattix

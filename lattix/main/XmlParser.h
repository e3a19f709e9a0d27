#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Reader.h"
#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"

namespace Lattix {
namespace Service {
class Config;
}

namespace Xml {

// Receiver of parse events; the document handler builds a tree from them.
class XMLHandler : public virtual Lattix::Object {
public:
   virtual void ProcessingInstruction(const std::string& target, const std::string& data) = 0;
   // attributes: expat's null-terminated list of name, value pairs.
   virtual void StartElement(const std::string& name, int32_t line, int32_t column,
                             const char** attributes) = 0;
   virtual void EndElement(const std::string& name) = 0;
   virtual void StartCData() = 0;
   virtual void EndCData() = 0;
   virtual void Comment(const std::string& text) = 0;
   virtual void CharacterData(const char* data, int length) = 0;
   virtual void XmlDeclaration(const std::string& version, const std::string& encoding) = 0;
   virtual void BeginDocument(Lattix::Ref<Document>& document) = 0;
   virtual void BeginDocument(bool enforceLimits, Lattix::Ref<Document>& document) = 0;
   virtual void Reset() = 0;
};

// On success the output receives the new document; on failure it is left as it
// was and XMLParseException is thrown.
class XMLParser : public virtual Lattix::Object {
public:
   virtual void Parse(Lattix::Reader* reader, Lattix::Ref<Document>& document) = 0;
   virtual void Parse(const std::string& text, Lattix::Ref<Document>& document) = 0;
   // enforceLimits switches the size, node and depth limits and the refusal of
   // entity declarations on.
   virtual void Parse(Lattix::Reader* reader, bool enforceLimits,
                      Lattix::Ref<Document>& document) = 0;
   virtual void Parse(const std::string& text, bool enforceLimits,
                      Lattix::Ref<Document>& document) = 0;
   // As above, and elements nested deeper than maxDepth (when above 0) end the
   // parse with XMLParseException, whatever enforceLimits says.
   virtual void Parse(Lattix::Reader* reader, bool enforceLimits, int64_t maxDepth,
                      Lattix::Ref<Document>& document) = 0;
   virtual void SetHandler(XMLHandler* handler) = 0;
   virtual XMLHandler* GetHandler() const = 0;
};

class XMLParserPoolImpl;

class XMLParserPool : public virtual Lattix::Object {
public:
   // A lent parser; destroying the lease gives the parser back to its pool.
   class ParserLease : public virtual Lattix::ObjectImpl {
   public:
      ParserLease(XMLParser* parser, XMLParserPoolImpl* pool);
      XMLParser* GetParser() const { return parser_.Get(); }
      XMLParser* operator->() const { return parser_.operator->(); }

   protected:
      ~ParserLease() override;

   private:
      Lattix::Ref<XMLParser> parser_;
      Lattix::Ref<XMLParserPoolImpl> pool_;
   };

   virtual void GetParser(Lattix::Ref<ParserLease>& lease) = 0;
};

// Limits from the application's configuration when it is initialised,
// otherwise the defaults.
void CreateXMLDocHandler(Lattix::Ref<XMLHandler>& handler);
// Limits from the given configuration ("lattix/xml/doc/..." below its root).
void CreateXMLDocHandler(Lattix::Service::Config* config, Lattix::Ref<XMLHandler>& handler);
void CreateXMLParser(XMLHandler* handler, Lattix::Ref<XMLParser>& parser);
void CreateXMLParserPool(Lattix::Ref<XMLParserPool>& pool);

} // namespace Xml
} // namespace Lattix

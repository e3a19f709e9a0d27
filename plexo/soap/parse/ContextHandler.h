#pragma once

#include <string>

namespace Plexo {
namespace Soap {
namespace Parse {

// One open element of a streamed XML document. The parser calls the handler
// of the innermost open element; a handler chooses the handlers of its
// children and owns them. The log is the caller's error text: handlers only
// append to it.
class ContextHandler {
public:
   virtual ~ContextHandler();

   // Whether the handler wants the value of its element's xsi:type.
   virtual bool WantsXsiType();
   // Called only after WantsXsiType answered true; false aborts.
   virtual bool SetXsiType(const std::string& value, std::string& log);

   // Whether the handler wants each child's attributes before the child's
   // handler is chosen.
   virtual bool WantsChildAttributes();
   // Called only after WantsChildAttributes answered true; false aborts.
   virtual bool SetChildAttribute(const std::string& qualifiedName,
                                  const std::string& namespaceUri,
                                  const std::string& localName,
                                  const std::string& value,
                                  std::string& log);

   // The handler of a child element, owned by this handler; null aborts.
   virtual ContextHandler* SelectContextHandler(const std::string& qualifiedName,
                                                const std::string& namespaceUri,
                                                const std::string& localName,
                                                std::string& log) = 0;

   // Whether the handler wants its own element's attributes.
   virtual bool WantsAttributes();
   // Called only after WantsAttributes answered true; false aborts.
   virtual bool SetAttribute(const std::string& qualifiedName,
                             const std::string& namespaceUri,
                             const std::string& localName,
                             const std::string& value,
                             std::string& log);

   // The start tag has been fully processed; false aborts.
   virtual bool StartContext(std::string& log);
   // A piece of the element's text, not terminated; text may come in
   // several pieces. False aborts.
   virtual bool OnCharacters(const char* data, int length, std::string& log);
   // The document is abandoned while this element is open: append the
   // explanation of what the handler was reading.
   virtual void AbortContext(std::string& log);
   // The element has ended; false aborts.
   virtual bool EndContext(std::string& log);
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo

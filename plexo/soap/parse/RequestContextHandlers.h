#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/soap/parse/ContextHandler.h"
#include "plexo/soap/parse/TypedContextHandler.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace Plexo {

class MoRef;
class RequestContext;

namespace Soap {
namespace Parse {

// Where the handlers of one request put what they read. The dispatcher owns
// every item and the handlers own none of them; the root handler keeps a copy
// of the addresses, to which the handlers below it refer.
struct RequestParts {
   // Namespace -> version URI, from "versionURI" header entries.
   std::map<std::string, std::string>* versionUris;
   // Receives the other header entries as string values by local name.
   RequestContext* requestContext;
   // Set when any header element or attribute is in a WS-Security namespace.
   bool* securityHeaderSeen;
   bool* bodyReached;
   // The namespace of the method element.
   std::string* methodNamespace;
   // Called when the method element starts; fills version or writes its reason.
   std::function<bool()> selectVersion;
   Lattix::Ref<Version>* version;
   // The method called; for a property fetch the property's accessor.
   Lattix::Ref<ManagedMethod>* method;
   // True unless the method element's name ends in "_Task".
   bool* synchronous;
   Lattix::Ref<MoRef>* target;
   // One per declared parameter, in declaration order; null when not sent.
   MethodArguments* arguments;
   const ReferenceContext* referenceContext;
};

// The request document: one SOAP envelope.
class RequestContextHandler : public ContextHandler {
public:
   explicit RequestContextHandler(const RequestParts& parts);
   ~RequestContextHandler() override;

   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;

private:
   RequestParts parts_;
   std::unique_ptr<ContextHandler> envelope_;
};

// The envelope: an optional header, then the body.
class RequestSOAPEnvelopeContextHandler : public ContextHandler {
public:
   explicit RequestSOAPEnvelopeContextHandler(const RequestParts& parts);
   ~RequestSOAPEnvelopeContextHandler() override;

   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;

private:
   const RequestParts& parts_;
   std::unique_ptr<ContextHandler> header_;
   std::unique_ptr<ContextHandler> body_;
};

// The header: one entry handler per child element.
class RequestSOAPHeaderContextHandler : public ContextHandler {
public:
   explicit RequestSOAPHeaderContextHandler(const RequestParts& parts);
   ~RequestSOAPHeaderContextHandler() override;

   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   void AbortContext(std::string& log) override;

private:
   const RequestParts& parts_;
   std::unique_ptr<ContextHandler> entry_;
};

// Anything inside a header entry: only looks for WS-Security namespaces.
class WSSCheckerContextHandler : public ContextHandler {
public:
   explicit WSSCheckerContextHandler(bool* securityHeaderSeen);
   ~WSSCheckerContextHandler() override;

   bool WantsAttributes() override;
   bool SetAttribute(const std::string& qualifiedName, const std::string& namespaceUri,
                     const std::string& localName, const std::string& value, std::string& log) override;
   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;

private:
   bool* securityHeaderSeen_;
   std::unique_ptr<WSSCheckerContextHandler> nested_;
};

// One header entry: its own text becomes a request-context value (or a
// version URI); a typed entry must be typed as string.
class RequestSOAPHeaderChildContextHandler : public ContextHandler {
public:
   RequestSOAPHeaderChildContextHandler(const RequestParts& parts, const std::string& namespaceUri,
                                        const std::string& localName);
   ~RequestSOAPHeaderChildContextHandler() override;

   bool WantsXsiType() override;
   bool SetXsiType(const std::string& value, std::string& log) override;
   bool WantsAttributes() override;
   bool SetAttribute(const std::string& qualifiedName, const std::string& namespaceUri,
                     const std::string& localName, const std::string& value, std::string& log) override;
   bool StartContext(std::string& log) override;
   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool OnCharacters(const char* data, int length, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;

private:
   bool IsTypedAsString() const { return typeSeen_ && typeIsString_; }
   bool IsTypedOtherwise() const { return typeSeen_ && !typeIsString_; }

   const RequestParts& parts_;
   std::string namespaceUri_;
   std::string localName_;
   std::string text_;
   bool typeSeen_ = false;
   bool typeIsString_ = false;
   bool envelopeMustUnderstandSeen_ = false;
   bool envelopeMustUnderstand_ = false;
   bool mustUnderstand_ = false;
   std::unique_ptr<WSSCheckerContextHandler> checker_;
};

// The body: exactly one method element, whose start selects the version.
class RequestSOAPBodyContextHandler : public ContextHandler {
public:
   explicit RequestSOAPBodyContextHandler(const RequestParts& parts);
   ~RequestSOAPBodyContextHandler() override;

   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;

private:
   bool ResolveMethod(const std::string& localName, std::string& log);

   const RequestParts& parts_;
   std::unique_ptr<ContextHandler> method_;
};

// The method element: "_this", then the arguments in parameter order, or
// for a property fetch "_this" and "prop".
class RequestMethodContextHandler : public ContextHandler {
public:
   explicit RequestMethodContextHandler(const RequestParts& parts);
   ~RequestMethodContextHandler() override;

   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;

private:
   ContextHandler* SelectPropertyName(const std::string& qualifiedName, const std::string& localName,
                                      std::string& log);
   ContextHandler* SelectArgument(const std::string& qualifiedName, const std::string& localName,
                                  std::string& log);
   // The argument being read goes into the arguments; the cursor advances.
   void FinishArgument();
   // The argument of a parameter that was not sent.
   void AppendDefaultArgument(const DataField* parameter);
   bool EndPropertyFetch(std::string& log);
   bool EndMethodCall(std::string& log);

   const RequestParts& parts_;
   Version* version_;
   // Null for a property fetch.
   ManagedMethod* method_;
   const std::vector<DataField*>* parameters_;
   size_t cursor_ = 0;
   std::unique_ptr<TypedContextHandler> argument_;
   std::unique_ptr<TypedContextHandler> this_;
   std::unique_ptr<TypedContextHandler> prop_;
   // Required fields the version lacks, filled by nested data objects; not used further.
   UnsetFieldList unsetFields_;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo

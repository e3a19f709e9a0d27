/*
 * Builds the HTTP request for one outgoing SOAP call and turns the HTTP response into a result or
 * an exception. CreateSoapRequest writes the headers and the envelope, whose body element comes
 * from SoapBinding, and has the envelope signed when the request context carries a key.
 * ReadSoapResponse reads through a byte limit and branches on the status: 200 gives a result, 500
 * a fault that is rebuilt and thrown, 526 a certificate failure, other codes an HTTP exception.
 * Both record Lattix exceptions on the tracing span before passing them on.
 */
#include "plexo/soap/SoapCall.h"

#include <typeinfo>

#include "lattix/crypto/CertificateReadWrite.h"
#include "lattix/http/Request.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringReader.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/Tracing.h"
#include "lattix/main/XmlNode.h"
#include "lattix/main/XmlParser.h"
#include "lattix/ssl/SSLVerifyException.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/HttpHeadersWriter.h"
#include "plexo/soap/InvalidResponseException.h"
#include "plexo/soap/RequestSigner.h"
#include "plexo/soap/SoapBinding.h"
#include "plexo/soap/SoapDeserializationVisitor.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/soap/SoapUtil.h"
#include "plexo/soap/parse/DocumentReader.h"
#include "plexo/soap/parse/ResponseReader.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Soap {

namespace {

using Lattix::Service::Logger;

const int32_t HTTP_OK = 200;
const int32_t HTTP_SOAP_FAULT = 500;
const int32_t HTTP_CERTIFICATE_FAILURE = 526;
const char CONTENT_TYPE_HEADER[] = "Content-Type";
const char REQUEST_CONTENT_TYPE[] = "text/xml; charset=utf-8";
const char EMPTY_SOAP_ACTION[] = "\"\"";
const char SOAP_ACTION_FORMAT[] = "\"urn:%1/%2\"";
const char FAULT_MESSAGE_FORMAT[] = "Received SOAP response fault from [%1]: %2\n%3";
const char VERSION_MISMATCH_CODE[] = "VersionMismatchFaultCode";
const char INVALID_RESPONSE_REASON[] = "invalid response";
// The detail element is named after the fault type and this suffix.
const size_t FAULT_SUFFIX_LENGTH = 5;

const char MAX_RESPONSE_SIZE_KEY[] = "plexo/soapResponse/maxDocSize";
const int64_t DEFAULT_MAX_RESPONSE_SIZE = 100000000;

void Write(Lattix::Writer* writer, const char* text)
{
   writer->Write(text, static_cast<int32_t>(std::char_traits<char>::length(text)));
}

// The configured bound on a response body's bytes; 0 or less, none.
int64_t GetMaxResponseSize()
{
   // Starts as the default, which is what callers get before the application is initialized or
   // when there is no configuration to read.
   int64_t limit = DEFAULT_MAX_RESPONSE_SIZE;
   AppAccess* access = GetAppAccess();
   if (access == nullptr || !access->IsAppInitialized()) {
      return limit;
   }
   Lattix::Ref<Lattix::Service::Config> config;
   access->GetConfig(config);
   Lattix::Ref<Lattix::Service::Config::View> root;
   if (!config.IsNull() && config->GetRootView(root)) {
      root->Get(MAX_RESPONSE_SIZE_KEY, limit);
   }
   return limit;
}

// The response body, refused past the bound: a host agent that sends without
// end would otherwise grow the reader's text and objects until memory runs out.
class BoundedBody : public Lattix::ObjectImpl, public Lattix::Reader {
public:
   // The wrapped reader is held as a plain pointer and must outlive this object. ReadSoapResponse
   // wraps the response itself, which its caller holds.
   BoundedBody(Lattix::Reader* body, int64_t limit) : body_(body), limit_(limit) {}

   int32_t Read(void* destination, int32_t length) override
   {
      int32_t count;
      try {
         count = body_->Read(destination, length);
      } catch (const Lattix::TimeoutException&) {
         // Remembered as well as rethrown, because a parser further up may turn the exception into
         // one of its own. ReadSoapResponse asks for the flag afterwards.
         timedOut_ = true;
         throw;
      }
      // Counts bytes over all reads, and only positive counts. With the default limit a body of
      // exactly 100000000 bytes passes and one more byte throws. The check comes after the read,
      // so at most one buffer beyond the limit has been fetched.
      if (count > 0 && limit_ > 0) {
         read_ += count;
         if (read_ > limit_) {
            throw InvalidResponseException(Lattix::FormatToString(
               "Length of HTTP response body exceeds configured maximum; %1 > %2", read_, limit_));
         }
      }
      return count;
   }

   void Close() override { body_->Close(); }
   // A read ran past the response's deadline, whatever the reader made of it.
   bool TimedOut() const { return timedOut_; }

private:
   Lattix::Reader* body_;
   int64_t limit_;
   int64_t read_ = 0;
   bool timedOut_ = false;
};

} // namespace

void RecordCallError(opentracing::Span* span, const Lattix::Exception& error)
{
   // Calls without tracing pass a null span, so callers need no test of their own.
   if (span == nullptr) {
      return;
   }
   // typeid on a reference gives the type of the object that was thrown, not Lattix::Exception. A
   // leading '*' in a type name is a marker of some C++ runtimes and not part of the name, so it
   // is skipped to keep the tag stable.
   const char* typeName = typeid(error).name();
   if (*typeName == '*') {
      ++typeName;
   }
   Kwl::TypeTag tag;
   Kwl::MakeTypeTag(tag, typeName, error.what());
   Kwl::TagSpanError(span, tag);
}

namespace {

std::string SoapAction(const Version* version)
{
   // Without a wire id the header is still sent, as a pair of quotes. With the effective name "a"
   // and the wire id "b" it is "urn:a/b", where the quotes are part of the value.
   if (version->GetWireId().empty()) {
      return EMPTY_SOAP_ACTION;
   }
   return Lattix::FormatToString(SOAP_ACTION_FORMAT, version->GetEffectiveName(), version->GetWireId());
}

void InjectTracingContext(Lattix::Http::ClientRequest* request)
{
   Kwl::TransparentSpan* current = Kwl::GetCurrentSpan();
   if (current == nullptr) {
      return;
   }
   // A tracer that cannot inject leaves the request as it is; the call goes on.
   (void)current->tracer().Inject(current->context(), HttpHeadersWriter(request));
}

void WriteEnvelope(Lattix::Writer* writer, SoapBinding* binding, MoRef* reference, const ManagedMethod* method,
                   Version* version, const MethodArguments& arguments, RequestContext* requestContext, bool asTask)
{
   // The parts must be written in this order: the envelope start, the optional header, then the
   // body. The writer may be the HTTP request itself, so nothing written here can be taken back.
   Write(writer, SOAP_ENVELOPE_START);
   if (requestContext != nullptr) {
      WriteSoapHeader(requestContext, version, writer);
   }
   Write(writer, SOAP_BODY_START);
   binding->SerializeRequest(method, reference, arguments, asTask, writer);
   Write(writer, SOAP_BODY_END);
   Write(writer, SOAP_ENVELOPE_END);
}

Lattix::Ref<Lattix::Http::ClientRequest> BuildRequest(const std::string& path, MoRef* reference,
                                                      const ManagedMethod* method, Version* version,
                                                      const MethodArguments& arguments, RequestContext* requestContext,
                                                      bool asTask, RequestSigner* signer,
                                                      const std::string& description, Logger* logger)
{
   Lattix::Ref<Lattix::Http::ClientRequest> request;
   Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_POST, path, request);
   request->SetHeader(CONTENT_TYPE_HEADER, REQUEST_CONTENT_TYPE);
   InjectTracingContext(request.Get());
   // Lives only for this one request; its description serves as the peer name in log lines.
   Lattix::Ref<SoapBinding> binding(new SoapBinding(version, logger, description, std::string()));
   request->SetHeader(SOAP_ACTION_HEADER, SoapAction(version));

   Lattix::Ref<Lattix::Crypto::PrivateKey> signingKey;
   if (requestContext != nullptr) {
      // Headers from the request context are set after the content type, the tracing headers and
      // the SOAP action.
      for (const auto& header : requestContext->GetHttpHeaders()) {
         request->SetHeader(header.first, header.second);
      }
      signingKey = requestContext->GetAuthnInfo().signingKey;
   }
   // Without a key the envelope goes straight into the request and is not held in memory a second
   // time.
   if (signingKey.IsNull()) {
      WriteEnvelope(request.Get(), binding.Get(), reference, method, version, arguments, requestContext, asTask);
      return request;
   }
   // A signing key in the request context obliges the caller to supply a signer as well; a missing
   // one is treated as a programming error and not as a failed call.
   LATTIX_ASSERT(signer != nullptr);
   // The signer reads the envelope as text, so it has to be complete before signing starts. From
   // here on the signer fills the request.
   Lattix::Ref<Lattix::StringWriter> envelope = Lattix::CreateStringWriter();
   WriteEnvelope(envelope.Get(), binding.Get(), reference, method, version, arguments, requestContext, asTask);
   Lattix::Ref<Lattix::StringReader> envelopeText;
   Lattix::CreateStringReader(envelope->GetString(), envelopeText);
   signer->SignRequest(envelopeText.Get(), signingKey.Get(), request.Get());
   return request;
}

// Closes the response however its reading ends, so that its connection goes back or is dropped.
class ResponseCloser {
public:
   ResponseCloser(Lattix::Http::ClientResponse* response, Logger* logger) : response_(response), logger_(logger) {}
   // Runs during stack unwinding too, when an exception leaving a destructor would end the
   // process. A failed close is therefore only logged, and the result or the first error of the
   // call stands.
   ~ResponseCloser()
   {
      try {
         response_->Close();
      } catch (const Lattix::Exception& error) {
         if (LATTIX_LOG_ENABLED(logger_, Lattix::Service::LOG_WARNING)) {
            Logger::Log(logger_, Lattix::Service::LOG_WARNING, "Closing SOAP response failed: %1", error);
         }
      }
   }
   ResponseCloser(const ResponseCloser&) = delete;
   ResponseCloser& operator=(const ResponseCloser&) = delete;

private:
   Lattix::Http::ClientResponse* response_;
   Logger* logger_;
};

[[noreturn]] void ThrowFaultResponse(Lattix::Reader* content, const ManagedMethod* method, Version* version,
                                     const std::string& description)
{
   // Parses the whole body into a document before looking at it. The document must stay in scope
   // while the element pointers below are in use, as they point into it.
   Lattix::Ref<Lattix::Xml::XMLHandler> handler;
   Lattix::Xml::CreateXMLDocHandler(handler);
   Lattix::Ref<Lattix::Xml::XMLParser> parser;
   Lattix::Xml::CreateXMLParser(handler.Get(), parser);
   Lattix::Ref<Lattix::Xml::Document> document;
   try {
      parser->Parse(content, document);
   } catch (const Lattix::Xml::XMLParseException& error) {
      // Parse errors are given the same type as a missing body or fault, so callers see one kind
      // of exception for an answer that is no SOAP fault.
      throw InvalidResponseException(Lattix::FormatToString("at line number %1, %2", error.GetLine(), error.what()));
   }
   Lattix::Xml::ElementNode* root = document->GetRootElement();
   Lattix::Xml::ElementNode* body = root != nullptr ? root->FindChildElement(BODY_ELEMENT) : nullptr;
   if (body == nullptr) {
      throw InvalidResponseException("Missing Body");
   }
   Lattix::Xml::ElementNode* fault = body->FindChildElement(SOAP_FAULT_ELEMENT);
   if (fault == nullptr) {
      throw InvalidResponseException("Missing Fault");
   }
   Lattix::Ref<MethodFault> methodFault;
   // Either fills methodFault or throws by itself, for a version mismatch or an unusable detail,
   // so the next line has a fault to throw.
   ReadSoapFault(fault, version, methodFault, description, method->GetName());
   methodFault->Throw();
}

[[noreturn]] void ThrowCertificateFailure(Lattix::Reader* body)
{
   Lattix::Ref<Lattix::Crypto::Certificate> certificate;
   // With this status the body is a PEM certificate and not SOAP. It travels in the exception, so
   // the caller can see which certificate failed.
   Lattix::Crypto::ReadPemCertificate(*body, certificate);
   throw Lattix::Ssl::SSLVerifyException(certificate.Get());
}

[[noreturn]] void ThrowFailureStatus(Lattix::Http::ClientResponse* response, Lattix::Reader* body,
                                     const ManagedMethod* method, Version* version, const std::string& description,
                                     Logger* logger)
{
   const Lattix::Http::HttpStatus& status = response->GetStatus();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_WARNING)) {
      Logger::Log(logger, Lattix::Service::LOG_WARNING,
                  "SOAP request returned HTTP failure; %1, method: %2; code: %3(%4)", description, method->GetName(),
                  status.code, status.reason);
   }
   // No case needs a break, since the functions called here do not return. A new case must also
   // end in a throw.
   switch (status.code) {
   case HTTP_SOAP_FAULT:
      ThrowFaultResponse(body, method, version, description);
   case HTTP_CERTIFICATE_FAILURE:
      ThrowCertificateFailure(body);
   default:
      throw Lattix::Http::HttpException(status);
   }
}

Lattix::Ref<Any> ReadResult(Lattix::Reader* body, const ManagedMethod* method, Version* version,
                            const std::string& serverGuid, StubAdapter* adapter, SoapResultHook* resultHook,
                            const std::string& description, bool asTask, opentracing::Span* span, Logger* logger)
{
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_TRIVIA)) {
      Logger::Log(logger, Lattix::Service::LOG_TRIVIA, "Received SOAP response; %1, %2", description,
                  method->GetName());
   }
   Parse::DocumentReader reader(Parse::DocumentReader::RESPONSE);
   Parse::ReferenceContext referenceContext;
   // References in the response that name no server get this GUID as their default.
   referenceContext.mode = Parse::ReferenceContext::DEFAULT_SERVER_GUID;
   referenceContext.defaultServerGuid = serverGuid;
   Lattix::Ref<Any> result;
   std::string log;
   // Reports failure by its return value and explains it in log. The text goes to the error log
   // and into the exception, so the caller learns the reason too.
   if (!DeserializeResponseBody(reader, body, method, version, result, log, referenceContext)) {
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR,
                     "Error deserializating SOAP response body; %1, method: %2, e: %3", description,
                     method->GetName(), log);
      }
      throw InvalidResponseException(log);
   }
   // The hook runs after a successful read and before the result is returned, while the reader is
   // still alive. It needs an adapter; without one the call ends as canceled, although the
   // response was read.
   if (resultHook != nullptr) {
      if (adapter == nullptr) {
         throw Lattix::CanceledException();
      }
      resultHook->OnResult(method, result, reader, adapter);
   }
   // Only a call that asked for the task gets this tag. For a call that waits for the result, the
   // value is no task reference.
   if (asTask && method->IsTask() && span != nullptr) {
      Kwl::TagSpanTask(span, result.IsNull() ? std::string() : result->ToString());
   }
   return result;
}

} // namespace

Lattix::Ref<Lattix::Http::ClientRequest> CreateSoapRequest(const std::string& path, MoRef* reference,
                                                           const ManagedMethod* method, Version* version,
                                                           const MethodArguments& arguments,
                                                           RequestContext* requestContext, bool asTask,
                                                           RequestSigner* signer, const std::string& description,
                                                           opentracing::Span* span, Logger* logger)
{
   Kwl::TagSpan(span, "http.url", path);
   // Signing and serializing fail in the same place for the caller: the error is logged, recorded
   // on the span and rethrown with its type unchanged.
   try {
      return BuildRequest(path, reference, method, version, arguments, requestContext, asTask, signer, description,
                          logger);
   } catch (const Lattix::Exception& error) {
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "Failed to serialize request to SOAP; %1, method: %2, %3",
                     description, method->GetName(), error);
      }
      RecordCallError(span, error);
      throw;
   }
}

Lattix::Ref<Any> ReadSoapResponse(Lattix::Http::ClientResponse* response, const ManagedMethod* method,
                                  Version* version, const std::string& serverGuid, StubAdapter* adapter,
                                  SoapResultHook* resultHook, const std::string& description, bool asTask,
                                  opentracing::Span* span, Logger* logger)
{
   // Declared before the body wrapper, so it is destroyed after it and the response is closed once
   // nothing reads from it any more. It also covers the exits by exception.
   ResponseCloser closer(response, logger);
   int32_t code = response->GetStatus().code;
   Kwl::TagSpan(span, "http.status_code", code);
   // Both paths below read through this wrapper, so the size limit holds for fault documents and
   // certificates as well as for results.
   Lattix::Ref<BoundedBody> body(new BoundedBody(response, GetMaxResponseSize()));
   try {
      if (code != HTTP_OK) {
         ThrowFailureStatus(response, body.Get(), method, version, description, logger);
      }
      return ReadResult(body.Get(), method, version, serverGuid, adapter, resultHook, description, asTask, span,
                        logger);
   } catch (const Lattix::Exception& error) {
      // A body past its deadline fails the call as a response past it does,
      // not as a response that could not be read.
      if (body->TimedOut() && dynamic_cast<const Lattix::TimeoutException*>(&error) == nullptr) {
         Lattix::TimeoutException timeout;
         RecordCallError(span, timeout);
         throw timeout;
      }
      RecordCallError(span, error);
      throw;
   }
}

void ReadSoapFault(Lattix::Xml::ElementNode* faultElement, Version* version, Lattix::Ref<MethodFault>& faultOut,
                   const std::string& description, const std::string& methodName)
{
   std::string message = Lattix::FormatToString(FAULT_MESSAGE_FORMAT, description, methodName,
                                                GetChildText(faultElement, FAULT_STRING_ELEMENT));
   // Checked before the detail is looked at: a version mismatch has an exception type of its own
   // and needs no typed detail.
   if (GetChildText(faultElement, FAULT_CODE_ELEMENT) == VERSION_MISMATCH_CODE) {
      throw Lattix::NotSupportedVersionException(message);
   }
   Lattix::Xml::ElementNode* detail = faultElement->FindChildElement(FAULT_DETAIL_ELEMENT);
   Lattix::Xml::ElementNode* typed = detail != nullptr ? Lattix::Xml::GetFirstChildElement(detail) : nullptr;
   // The name must be longer than the suffix, or no type name would be left: "Fault" alone has 5
   // characters and is refused. A missing detail ends the same way, as a SystemError.
   if (typed == nullptr || typed->GetName().size() <= FAULT_SUFFIX_LENGTH) {
      Lattix::Ref<Fault::SystemError> invalid(Fault::SystemError::Create());
      invalid->SetReason(INVALID_RESPONSE_REASON);
      invalid->Throw();
   }
   const std::string& elementName = typed->GetName();
   // "NotFoundFault" has 13 characters, and cutting 5 leaves "NotFound". A name the version does
   // not know makes the lookup throw NotFoundException, which passes through to the caller.
   Type* type = version->GetTypeByWsdlName(elementName.substr(0, elementName.size() - FAULT_SUFFIX_LENGTH));

   Lattix::Ref<SoapDeserializationVisitor> visitor;
   CreateSoapDeserializationVisitor(version, typed, visitor, type, false);
   Lattix::Ref<Any> value;
   Deserialize(visitor.Get(), value, nullptr);
   // The detail may name a type that is no fault, or read as null; the cast fails for both. This
   // pointer borrows from value, which must live until faultOut has taken its own reference.
   auto* fault = dynamic_cast<MethodFault*>(value.Get());
   if (fault == nullptr) {
      std::string found = value.IsNull() ? std::string("null") : value->GetType()->GetName();
      throw Lattix::TypeMismatchException("Type Mismatch: expected: " + GetMethodFaultType()->GetName() +
                                          ", found: " + found);
   }
   // Replaces the message read from the detail with one that also names the peer and the method,
   // so the caller can see where the fault came from.
   fault->SetMessage(message);
   faultOut = fault;
}

} // namespace Soap
} // namespace Plexo

#include "lattix/http/ClientRequest.h"

#include <algorithm>

#include "lattix/http/Request.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace Http {

namespace {

const char kUserAgent[] = "Quandrel-client/6.5.0";

// The request-line token of a supported method; others are not supported.
const char* MethodName(int32_t method)
{
   switch (method) {
   case METHOD_GET:
      return "GET";
   case METHOD_HEAD:
      return "HEAD";
   case METHOD_POST:
      return "POST";
   case METHOD_PUT:
      return "PUT";
   case METHOD_DELETE:
      return "DELETE";
   case METHOD_CONNECT:
      return "CONNECT";
   default:
      throw NotSupportedException();
   }
}

void WriteText(WriteReadBuffer& buffer, const std::string& text)
{
   buffer.Write(text.data(), static_cast<int32_t>(text.size()));
}

} // namespace

ClientRequestImpl::ClientRequestImpl(int32_t method, const std::string& path)
   : method_(method),
     path_(path),
     bodyLength_(0),
     headWritten_(false),
     readingBody_(false),
     closed_(false),
     bodyProvided_(false)
{
   CreateWriteReadBuffer(head_);
   CreateWriteReadBuffer(body_);
}

std::pair<int32_t, int32_t> ClientRequestImpl::ProvideData(char* buffer, int32_t capacity)
{
   LATTIX_ASSERT(capacity >= 0);
   bodyProvided_ = true;
   int32_t count = body_->Read(buffer, capacity);
   if (count < 0) {
      return {DATA_END, 0};
   }
   return {DATA_MORE, count};
}

const std::string& ClientRequestImpl::GetPath() const
{
   return path_;
}

void ClientRequestImpl::SetUriPrefix(const char* prefix)
{
   LATTIX_ASSERT(prefix != nullptr);
   uriPrefix_ = prefix;
}

std::string ClientRequestImpl::GetUri() const
{
   return uriPrefix_ + path_;
}

void ClientRequestImpl::SetHeader(const std::string& name, const std::string& value)
{
   // An equivalent key already in the map keeps its spelling.
   headers_[name] = value;
}

void ClientRequestImpl::Rewind()
{
   if (closed_) {
      throw IOException();
   }
   headWritten_ = false;
   CreateWriteReadBuffer(head_);
   if (readingBody_ || bodyProvided_) {
      body_->Rewind();
      readingBody_ = false;
      bodyProvided_ = false;
   }
}

void ClientRequestImpl::Close()
{
   closed_ = true;
   head_ = nullptr;
   body_ = nullptr;
   headers_.clear();
}

HeaderMap& ClientRequestImpl::GetHttp2Headers()
{
   if (headWritten_) {
      return headers_;
   }
   // Looked up first, so that an unsupported method leaves the map as it was.
   const char* method = MethodName(method_);
   if (bodyLength_ > 0) {
      SetHeader("content-length", std::to_string(bodyLength_));
   }
   SetHeader(":method", method);
   SetHeader(":path", GetUri());
   SetHeader(":scheme", "http");
   SetHeader("user-agent", kUserAgent);
   headWritten_ = true;
   return headers_;
}

int32_t ClientRequestImpl::Read(void* destination, int32_t length)
{
   LATTIX_ASSERT(length >= 0);
   if (closed_) {
      throw IOException();
   }
   if (!headWritten_) {
      ProduceHead();
      headWritten_ = true;
   }
   char* target = static_cast<char*>(destination);
   if (readingBody_) {
      return body_->Read(target, length);
   }
   int32_t copied = 0;
   while (copied < length) {
      int32_t count = head_->Read(target + copied, length - copied);
      if (count < 0) {
         head_ = nullptr;
         readingBody_ = true;
         break;
      }
      copied += count;
   }
   if (!readingBody_) {
      return copied;
   }
   int32_t bodyCount = body_->Read(target + copied, length - copied);
   if (copied == 0) {
      return bodyCount;
   }
   return copied + std::max(bodyCount, 0);
}

void ClientRequestImpl::Write(const void* data, int32_t length)
{
   LATTIX_ASSERT(length >= 0);
   if (headWritten_ || closed_) {
      throw IOException();
   }
   body_->Write(data, length);
   bodyLength_ += length;
}

void ClientRequestImpl::ProduceHead()
{
   Ref<WriteReadBuffer> head;
   CreateWriteReadBuffer(head);
   WriteText(*head, FormatToString("%1 %2%3 %4\r\n", MethodName(method_), uriPrefix_, path_,
                                   "HTTP/1.1"));
   WriteText(*head, FormatToString("User-Agent: %1\r\n", kUserAgent));
   if (bodyLength_ > 0) {
      WriteText(*head, FormatToString("Content-Length: %1\r\n", bodyLength_));
   }
   for (const auto& header : headers_) {
      // Pseudo-headers left by GetHttp2Headers belong to HTTP/2 only.
      if (!header.first.empty() && header.first[0] == ':') {
         continue;
      }
      WriteText(*head, FormatToString("%1: %2\r\n", header.first, header.second));
   }
   WriteText(*head, "\r\n");
   head_ = head;
}

void CreateClientRequest(int32_t method, const std::string& path, Ref<ClientRequest>& request)
{
   request = new ClientRequestImpl(method, path);
}

} // namespace Http
} // namespace Lattix

#include "lattix/asio/AsioErrorMapping.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>

#include "lattix/main/StringUtils.h"
#include "lib/misc/CodeSetConvert.h"

namespace Lattix {
namespace System {

namespace {

const char kBlockedLoopbackMessage[] =
   "Internal error caused (probably) by a firewall blocking access to the loopback interface: "
   "unsupported scenario.";

const boost::system::error_condition& InvalidArgumentCondition()
{
   static const boost::system::error_condition condition(EINVAL, boost::system::generic_category());
   return condition;
}

const boost::system::error_code blockedLoopback(-1, boost::system::system_category());

// OpenSSL's text for a packed error; the stream category (an EOF without a
// close alert) has its own message instead of a packed code.
std::string TlsErrorText(const boost::system::error_code& error)
{
   if (error.category() == boost::asio::ssl::error::get_stream_category()) {
      return error.message();
   }
   char buffer[256];
   std::memset(buffer, 0, sizeof(buffer));
   ERR_error_string_n(static_cast<unsigned long>(error.value()), buffer, sizeof(buffer));
   return buffer;
}

bool IsTlsCategory(const boost::system::error_code& error)
{
   return error.category() == boost::asio::error::get_ssl_category() ||
          error.category() == boost::asio::ssl::error::get_stream_category();
}

// The category's message in UTF-8; the unconverted text when conversion fails.
std::string SystemMessage(const boost::system::error_code& error)
{
   std::string message = error.message();
   char* converted = nullptr;
   size_t length = 0;
   if (CodeSet_CurrentToUtf8(message.data(), message.size(), &converted, &length)) {
      message.assign(converted, length);
   }
   std::free(converted);
   return message;
}

} // namespace

void MakeExceptionFromErrorCode(const boost::system::error_code& error, std::shared_ptr<Exception>& exception)
{
   if (error.value() == 0) {
      return;
   }
   if (error.value() == ECANCELED) {
      exception = std::make_shared<CanceledException>();
      return;
   }
   if (IsTlsCategory(error)) {
      exception = std::make_shared<Ssl::SSLException>(TlsErrorText(error), GetSocketErrorHint(error));
      return;
   }
   if (error == InvalidArgumentCondition()) {
      exception = std::make_shared<InvalidArgumentException>("Invalid argument");
      return;
   }
   if (error == blockedLoopback) {
      exception = std::make_shared<InternalErrorException>(kBlockedLoopbackMessage);
      return;
   }
   exception = std::make_shared<SystemException>(SystemMessage(error), error.value());
}

void ThrowErrorCode(const boost::system::error_code& error)
{
   std::shared_ptr<Exception> exception;
   MakeExceptionFromErrorCode(error, exception);
   if (exception) {
      exception->Throw();
   }
}

void ThrowStoredErrorCode(const boost::system::system_error& error)
{
   ThrowErrorCode(error.code());
}

void MakeExceptionFromStoredErrorCode(const boost::system::system_error& error,
                                      std::shared_ptr<Exception>& exception)
{
   MakeExceptionFromErrorCode(error.code(), exception);
}

} // namespace System
} // namespace Lattix

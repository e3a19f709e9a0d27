/*
 * Checks which framework exception each Boost error code turns into, by exact type, message and
 * error number. One table is run through both ways out, the one that fills a shared pointer and
 * the one that throws, so a row fails if either departs from it. The helpers at the top build
 * codes with equal numbers in different categories, because the category helps decide the mapping.
 * The smaller tests cover caught system_error objects and the code that means success.
 */
#include "lattix/asio/AsioErrorMapping.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "lattix/main/Exception.h"
#include "lattix/main/StringUtils.h"
#include "lib/ssl/SSLBinding.h"

namespace {

using Lattix::Exception;
using Lattix::System::MakeExceptionFromErrorCode;
using Lattix::System::ThrowErrorCode;

// Compared whole with what(), so a change of wording in the mapping has to be repeated here.
const char kFirewall[] =
   "Internal error caused (probably) by a firewall blocking access to the loopback interface: "
   "unsupported scenario.";
const char kRefusedHint[] =
   ": The remote service is not running, OR is overloaded, OR a firewall is rejecting connections.";
const char kHandshakeHint[] = ": The connection was closed by the remote end during handshake.";

boost::system::error_code System(int value)
{
   return boost::system::error_code(value, boost::system::system_category());
}

boost::system::error_code Generic(int value)
{
   return boost::system::error_code(value, boost::system::generic_category());
}

boost::system::error_code Tls(int value)
{
   return boost::system::error_code(value, boost::asio::error::get_ssl_category());
}

// Asks the loaded OpenSSL for the text at run time, because the wording may differ between library
// releases. ERR_error_string_n cuts the text to the buffer and terminates it.
std::string OpenSslText(unsigned long value)
{
   char buffer[256] = {};
   ERR_error_string_n(value, buffer, sizeof(buffer));
   return buffer;
}

class AsioErrorMapping : public ::testing::Test {
protected:
   // The TLS category's texts come from OpenSSL, bound at run time.
   static void SetUpTestSuite() { SSLLoadSharedLibraries(nullptr); }
};

TEST_F(AsioErrorMapping, EachCodeBecomesItsFrameworkException)
{
   // Marks rows without a number to check. It cannot be -1, since the Generic(-1) row expects
   // exactly that number.
   const int kNoNumber = -1000;
   struct Case {
      boost::system::error_code error;
      const std::type_info* type;  // null: no exception
      std::string message;
      int errorNumber;
   };
   // The rows come in groups that differ only in category. EINVAL is an invalid argument as a
   // system or generic code, but an SSL error as a TLS code; -1 means the firewall text only in
   // the system category.
   const Case cases[] = {
      {System(0), nullptr, "", kNoNumber},
      {Tls(0), nullptr, "", kNoNumber},
      {boost::system::error_code(0, boost::asio::error::get_misc_category()), nullptr, "", kNoNumber},
      {System(ECANCELED), &typeid(Lattix::CanceledException), "Operation was canceled", kNoNumber},
      {Tls(ECANCELED), &typeid(Lattix::CanceledException), "Operation was canceled", kNoNumber},
      {System(EINVAL), &typeid(Lattix::InvalidArgumentException), "Invalid argument", kNoNumber},
      {Generic(EINVAL), &typeid(Lattix::InvalidArgumentException), "Invalid argument", kNoNumber},
      {Tls(EINVAL), &typeid(Lattix::Ssl::SSLException), "SSL Exception: " + OpenSslText(EINVAL), kNoNumber},
      {Tls(0x140000DB), &typeid(Lattix::Ssl::SSLException),
       "SSL Exception: " + OpenSslText(0x140000DB) + kHandshakeHint, kNoNumber},
      // An EOF without a close alert, as this TLS library reports it.
      {boost::asio::ssl::error::stream_truncated, &typeid(Lattix::Ssl::SSLException),
       "SSL Exception: stream truncated" + std::string(kHandshakeHint), kNoNumber},
      {System(-1), &typeid(Lattix::InternalErrorException), kFirewall, kNoNumber},
      {Generic(-1), &typeid(Lattix::SystemException), Generic(-1).message(), -1},
      {System(ECONNREFUSED), &typeid(Lattix::SystemException), std::strerror(ECONNREFUSED) + std::string(kRefusedHint),
       ECONNREFUSED},
      {System(ETIMEDOUT), &typeid(Lattix::SystemException), std::strerror(ETIMEDOUT), ETIMEDOUT},
      {boost::asio::error::eof, &typeid(Lattix::SystemException), "End of file", boost::asio::error::eof},
   };
   for (const Case& c : cases) {
      std::string name = std::string(c.error.category().name()) + ":" + std::to_string(c.error.value());
      std::shared_ptr<Exception> made;
      // The pointer is fresh for each row, so finding it empty afterwards means that the mapping
      // made nothing.
      MakeExceptionFromErrorCode(c.error, made);
      if (c.type == nullptr) {
         EXPECT_FALSE(made) << name;
         EXPECT_NO_THROW(ThrowErrorCode(c.error)) << name;
         continue;
      }
      // Ends the test here on null, because typeid of a dereferenced null pointer would itself
      // throw.
      ASSERT_TRUE(made) << name;
      // Compares the dynamic type exactly, so a class derived from the expected one fails too.
      EXPECT_EQ(*c.type, typeid(*made)) << name;
      EXPECT_EQ(c.message, made->what()) << name;
      if (c.errorNumber != kNoNumber) {
         auto* system = dynamic_cast<Lattix::SystemException*>(made.get());
         ASSERT_NE(nullptr, system) << name;
         EXPECT_EQ(c.errorNumber, system->GetErrorCode()) << name;
      }
      if (*c.type == typeid(Lattix::Ssl::SSLException)) {
         auto* tls = dynamic_cast<Lattix::Ssl::SSLException*>(made.get());
         // The full message must be the prefix, the bare error text and the hint put together. For
         // Tls(EINVAL) the row has no hint, so the last two parts must add up to the OpenSSL text
         // alone.
         EXPECT_EQ(c.message, "SSL Exception: " + tls->GetErrorText() + Lattix::GetSocketErrorHint(c.error)) << name;
      }
      // Thrown as the most derived class.
      try {
         ThrowErrorCode(c.error);
         ADD_FAILURE() << name << " did not throw";
      } catch (const Exception& thrown) {
         // The catch is by base reference, which keeps the dynamic type visible to typeid; an
         // exception thrown as a plain base copy would show up here.
         EXPECT_EQ(*c.type, typeid(thrown)) << name;
         EXPECT_EQ(c.message, thrown.what()) << name;
      }
   }
}

TEST_F(AsioErrorMapping, CaughtSystemErrorsMapThroughTheirCode)
{
   boost::system::system_error canceled(System(ECANCELED));
   EXPECT_THROW(Lattix::System::ThrowStoredErrorCode(canceled), Lattix::CanceledException);

   // The "bind" prefix belongs to the Boost object only: the mapping starts from the code, and the
   // last check expects the plain system text without it.
   boost::system::system_error unavailable(System(EADDRNOTAVAIL), "bind");
   std::shared_ptr<Exception> kept;
   Lattix::System::MakeExceptionFromStoredErrorCode(unavailable, kept);
   auto* system = dynamic_cast<Lattix::SystemException*>(kept.get());
   ASSERT_NE(nullptr, system);
   EXPECT_EQ(EADDRNOTAVAIL, system->GetErrorCode());
   EXPECT_EQ(std::strerror(EADDRNOTAVAIL), std::string(system->what()));
}

TEST_F(AsioErrorMapping, AnEmptyResultLeavesTheCallersSlotAlone)
{
   // Filled beforehand, so that a reset or a replacement on success would change the address
   // compared below.
   std::shared_ptr<Exception> slot = std::make_shared<Lattix::InvalidStateException>();
   Exception* before = slot.get();
   MakeExceptionFromErrorCode(System(0), slot);
   EXPECT_EQ(before, slot.get());
}

} // namespace

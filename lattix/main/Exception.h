#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>

#include "lattix/main/Throwable.h"

namespace Lattix {

// The framework exception. Clone makes a heap copy of the exact class and
// Throw throws a copy of it: together they carry a failure across threads.
class Exception : public Throwable {
public:
   using Throwable::Throwable;

   virtual Exception* Clone() const;
   [[noreturn]] virtual void Throw() const;
};

} // namespace Lattix

// The Clone and Throw of an exception class, for classes with fields of their own.
#define LATTIX_EXCEPTION_CLONE_THROW(Name)                                    \
   ::Lattix::Exception* Clone() const override { return new Name(*this); }   \
   [[noreturn]] void Throw() const override { throw Name(*this); }

// An exception class whose thrower always supplies the message.
#define LATTIX_DECLARE_EXCEPTION(Name, Base) \
   class Name : public Base {                \
   public:                                   \
      using Base::Base;                      \
      LATTIX_EXCEPTION_CLONE_THROW(Name)     \
   }

// An exception class with a default message.
#define LATTIX_DECLARE_EXCEPTION_DEFAULT(Name, Base, defaultMessage) \
   class Name : public Base {                                        \
   public:                                                           \
      using Base::Base;                                              \
      Name() : Base(defaultMessage) {}                               \
      LATTIX_EXCEPTION_CLONE_THROW(Name)                             \
   }

namespace Lattix {

LATTIX_DECLARE_EXCEPTION_DEFAULT(AlreadyExistsException, Exception, "Already Exists");
LATTIX_DECLARE_EXCEPTION_DEFAULT(AlreadyInitializedException, Exception, "Already initialized");
LATTIX_DECLARE_EXCEPTION_DEFAULT(Base64FormatException, Exception, "Invalid base64-encoded string");
LATTIX_DECLARE_EXCEPTION_DEFAULT(CanceledException, Exception, "Operation was canceled");
LATTIX_DECLARE_EXCEPTION_DEFAULT(DateTimeFormatException, Exception, "Error formatting DateTime");
LATTIX_DECLARE_EXCEPTION_DEFAULT(FileFormatException, Exception, "File Format Exception");
LATTIX_DECLARE_EXCEPTION_DEFAULT(IOException, Exception, "IO error");
LATTIX_DECLARE_EXCEPTION_DEFAULT(InProgressException, Exception, "Operation is already in progress");
LATTIX_DECLARE_EXCEPTION(InternalErrorException, Exception);
LATTIX_DECLARE_EXCEPTION_DEFAULT(InvalidArgumentException, Exception, "Invalid argument");
LATTIX_DECLARE_EXCEPTION_DEFAULT(InvalidStateException, Exception, "Invalid state");
LATTIX_DECLARE_EXCEPTION_DEFAULT(NotFoundException, Exception, "Object not found");
LATTIX_DECLARE_EXCEPTION_DEFAULT(NotSupportedException, Exception, "Not Supported");
LATTIX_DECLARE_EXCEPTION(NotSupportedVersionException, Exception);
LATTIX_DECLARE_EXCEPTION_DEFAULT(NumberFormatException, Exception, "Error formatting number");
LATTIX_DECLARE_EXCEPTION_DEFAULT(NumberRangeException, NumberFormatException, "Number range exception");
LATTIX_DECLARE_EXCEPTION(ResourceInUseException, Exception);
LATTIX_DECLARE_EXCEPTION_DEFAULT(TimeoutException, Exception, "Operation timed out");
LATTIX_DECLARE_EXCEPTION_DEFAULT(TypeMismatchException, Exception, "Type Mismatch");
LATTIX_DECLARE_EXCEPTION_DEFAULT(WrongThreadException, Exception, "Wrong Thread");

// HTTP/2 session errors; canRetry: the request may be sent again on another
// stream (the peer refused the stream, or its head never went out).
class Http2IOException : public IOException {
public:
   Http2IOException(const std::string& message, bool canRetry) : IOException(message), canRetry_(canRetry) {}
   bool CanRetry() const { return canRetry_; }
   LATTIX_EXCEPTION_CLONE_THROW(Http2IOException)

private:
   bool canRetry_;
};

// Message reason + " : " + path; the reasons end with a blank.
class FileIOException : public Exception {
public:
   explicit FileIOException(const std::string& path, const std::string& reason = "Unkown file io error");

   const std::string& GetPath() const { return path_; }
   const std::string& GetReason() const { return reason_; }
   LATTIX_EXCEPTION_CLONE_THROW(FileIOException)

private:
   std::string path_;
   std::string reason_;
};

} // namespace Lattix

#define LATTIX_DECLARE_FILE_IO_EXCEPTION(Name, defaultReason)                 \
   class Name : public ::Lattix::FileIOException {                            \
   public:                                                                    \
      explicit Name(const std::string& path, const std::string& reason = defaultReason) \
         : FileIOException(path, reason) {}                                   \
      LATTIX_EXCEPTION_CLONE_THROW(Name)                                      \
   }

namespace Lattix {

LATTIX_DECLARE_FILE_IO_EXCEPTION(FileIOAlreadyExistsException, "File already exists ");
LATTIX_DECLARE_FILE_IO_EXCEPTION(FileIOLockFailedException, "Failed to lock file ");
LATTIX_DECLARE_FILE_IO_EXCEPTION(FileIONoSpaceException, "No space left ");
LATTIX_DECLARE_FILE_IO_EXCEPTION(FileIONotFoundException, "Could not find file ");
LATTIX_DECLARE_FILE_IO_EXCEPTION(FileIOPermissionDeniedException, "Permission denied for file ");

// An error number taken from errno right after the call that failed, before
// anything else can change errno.
struct ErrnoRecord {
   int32_t errorNumber = 0;
};

// Stores the calling thread's current errno in the record.
void CaptureErrno(ErrnoRecord& record);

// Carries an error number; the message is the system's text for it (UTF-8)
// followed by the socket-error hint of the number.
class SystemException : public Exception {
public:
   explicit SystemException(int32_t errorNumber);
   explicit SystemException(const ErrnoRecord& record);
   // The calling thread's current errno.
   SystemException();
   // The caller's message followed by the socket-error hint of the number.
   SystemException(const std::string& message, int32_t errorNumber);
   // A message of the caller's own, no error number.
   explicit SystemException(const char* message);
   explicit SystemException(const std::string& message);

   int32_t GetErrorCode() const { return errorCode_; }
   LATTIX_EXCEPTION_CLONE_THROW(SystemException)

   // The text of a SystemException for the number, without the hint.
   static std::string ErrorText(int32_t errorNumber);

private:
   int32_t errorCode_;
};

// Kept by type-system throwers; message "Not initialized: <type name> <name>".
class NotInitializedException : public Exception {
public:
   NotInitializedException() : Exception("Not initialized") {}
   explicit NotInitializedException(const char* message) : Exception(message) {}
   explicit NotInitializedException(const std::string& message) : Exception(message) {}
   NotInitializedException(const std::string& typeName, const std::string& name);

   const std::string& GetTypeName() const { return typeName_; }
   const std::string& GetName() const { return name_; }
   LATTIX_EXCEPTION_CLONE_THROW(NotInitializedException)

private:
   std::string typeName_;
   std::string name_;
};

[[noreturn]] void ThrowSystemError(int32_t errorNumber);
[[noreturn]] void ThrowLastSystemError();
// "Type Mismatch: expected: <name>, found: <name>".
[[noreturn]] void ThrowTypeMismatch(const std::type_info& expected, const std::type_info& found);

namespace System {
// The body of every virtual operation an object does not support.
[[noreturn]] void ThrowNotSupportedSlot();
} // namespace System

namespace Authorize {

LATTIX_DECLARE_EXCEPTION(AuthException, Exception);

class AuthPrivilegeNotFoundException : public AuthException {
public:
   AuthPrivilegeNotFoundException(const std::string& message, const std::string& privilege)
      : AuthException(message), privilege_(privilege) {}
   const std::string& GetPrivilege() const { return privilege_; }
   LATTIX_EXCEPTION_CLONE_THROW(AuthPrivilegeNotFoundException)

private:
   std::string privilege_;
};

// "User " + the user name.
class AuthUserException : public AuthException {
public:
   explicit AuthUserException(const std::string& user) : AuthException("User " + user), user_(user) {}
   const std::string& GetUser() const { return user_; }
   LATTIX_EXCEPTION_CLONE_THROW(AuthUserException)

private:
   std::string user_;
};

// "User " or (code not 0: a group) "Group " + name, then ", cause: type(text)" when a cause is given.
class AuthUserNotFoundException : public AuthException {
public:
   AuthUserNotFoundException(const std::string& user, int32_t code, const std::exception* cause = nullptr);
   const std::string& GetUser() const { return user_; }
   int32_t GetCode() const { return code_; }
   LATTIX_EXCEPTION_CLONE_THROW(AuthUserNotFoundException)

private:
   std::string user_;
   int32_t code_;
};

} // namespace Authorize

namespace Crypto {

// "Crypto Exception: " + the cause.
class CryptoException : public Exception {
public:
   explicit CryptoException(const std::string& cause) : Exception("Crypto Exception: " + cause) {}
   LATTIX_EXCEPTION_CLONE_THROW(CryptoException)
};

} // namespace Crypto

namespace Http {

// "HTTP error response: " + the response text.
struct HttpStatus;

class HttpException : public Exception {
public:
   // From a status record: its code and reason (lattix/http/Http.cpp).
   explicit HttpException(const HttpStatus& status);
   HttpException(int32_t status, const std::string& responseText)
      : Exception("HTTP error response: " + responseText), status_(status), responseText_(responseText) {}
   int32_t GetStatus() const { return status_; }
   const std::string& GetResponseText() const { return responseText_; }
   LATTIX_EXCEPTION_CLONE_THROW(HttpException)

private:
   int32_t status_;
   std::string responseText_;
};

LATTIX_DECLARE_EXCEPTION(MalformedHeaderException, Exception);
LATTIX_DECLARE_EXCEPTION(TruncatedResponseException, Exception);

} // namespace Http

namespace Ssl {

// "SSL Exception: " + the TLS library's error text (+ a socket-error hint).
class SSLException : public Exception {
public:
   explicit SSLException(const std::string& errorText, const char* hint = "")
      : Exception("SSL Exception: " + errorText + hint), errorText_(errorText) {}
   const std::string& GetErrorText() const { return errorText_; }
   LATTIX_EXCEPTION_CLONE_THROW(SSLException)

private:
   std::string errorText_;
};

LATTIX_DECLARE_EXCEPTION(SSLHandshakeTimeoutException, SSLException);

// SSLVerifyException: lattix/ssl/SSLVerifyException.h.

} // namespace Ssl

namespace Xml {

// Keeps the base Clone and Throw: a clone of it is a plain Exception.
class ParsingAbortedException : public Exception {
public:
   using Exception::Exception;
   ParsingAbortedException() : Exception("") {}
};

class XMLParseException : public Exception {
public:
   XMLParseException(const std::string& message, int32_t line) : Exception(message), line_(line) {}
   int32_t GetLine() const { return line_; }
   LATTIX_EXCEPTION_CLONE_THROW(XMLParseException)

private:
   int32_t line_;
};

namespace Security {

LATTIX_DECLARE_EXCEPTION(XmlSecurityException, Exception);
LATTIX_DECLARE_EXCEPTION(SignatureGenerationException, XmlSecurityException);
LATTIX_DECLARE_EXCEPTION(SignatureVerificationException, XmlSecurityException);

} // namespace Security
} // namespace Xml
} // namespace Lattix

// An exception whose message is a fixed text followed by one value.
#define LATTIX_DECLARE_EXCEPTION_PREFIXED(Name, Base, prefix)               \
   class Name : public Base {                                               \
   public:                                                                  \
      explicit Name(const std::string& value) : Base(prefix + value) {}     \
      LATTIX_EXCEPTION_CLONE_THROW(Name)                                    \
   }

namespace Lattix {
namespace Xml {
namespace Security {

LATTIX_DECLARE_EXCEPTION_PREFIXED(DuplicateURIException, XmlSecurityException,
                                  std::string("Duplicate URI found: "));
LATTIX_DECLARE_EXCEPTION_PREFIXED(MissingReferentException, XmlSecurityException,
                                  std::string("The URI could not be resolved: "));
LATTIX_DECLARE_EXCEPTION_PREFIXED(UnsupportedCanonicalizationException, XmlSecurityException,
                                  std::string("The following canonicalization method is unsupported: "));
LATTIX_DECLARE_EXCEPTION_PREFIXED(UnsupportedHashAlgorithmException, XmlSecurityException,
                                  std::string("The following hash algorithm is unsupported: "));
LATTIX_DECLARE_EXCEPTION_PREFIXED(UnsupportedSignAlgorithmException, XmlSecurityException,
                                  std::string("The signature algorithm is not supported: "));

} // namespace Security
} // namespace Xml
} // namespace Lattix

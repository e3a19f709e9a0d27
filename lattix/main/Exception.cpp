#include "lattix/main/Exception.h"

#include <cerrno>

#include "lattix/main/Format.h"
#include "lattix/main/StringUtils.h"
#include "lattix/posix/CrashHandler.h"

namespace Lattix {

Exception* Exception::Clone() const
{
   return new Exception(*this);
}

void Exception::Throw() const
{
   throw Exception(*this);
}

FileIOException::FileIOException(const std::string& path, const std::string& reason)
   : Exception(reason + " : " + path), path_(path), reason_(reason)
{
}

std::string SystemException::ErrorText(int32_t errorNumber)
{
   return System::ErrnoText(errorNumber);
}

SystemException::SystemException(int32_t errorNumber)
   : Exception(ErrorText(errorNumber) + GetSocketErrorHint(errorNumber)), errorCode_(errorNumber)
{
}

SystemException::SystemException(const ErrnoRecord& record) : SystemException(record.errorNumber)
{
}

SystemException::SystemException() : SystemException(static_cast<int32_t>(errno))
{
}

SystemException::SystemException(const std::string& message, int32_t errorNumber)
   : Exception(message + GetSocketErrorHint(errorNumber)), errorCode_(errorNumber)
{
}

SystemException::SystemException(const char* message) : Exception(message), errorCode_(0)
{
}

SystemException::SystemException(const std::string& message) : Exception(message), errorCode_(0)
{
}

NotInitializedException::NotInitializedException(const std::string& typeName, const std::string& name)
   : Exception(FormatToString("Not initialized: %1 %2", typeName, name)), typeName_(typeName), name_(name)
{
}

void ThrowSystemError(int32_t errorNumber)
{
   throw SystemException(errorNumber);
}

void CaptureErrno(ErrnoRecord& record)
{
   record.errorNumber = errno;
}

void ThrowLastSystemError()
{
   ErrnoRecord record;
   CaptureErrno(record);
   throw SystemException(record);
}

void ThrowTypeMismatch(const std::type_info& expected, const std::type_info& found)
{
   throw TypeMismatchException("Type Mismatch: expected: " + GetTypeName(expected) +
                               ", found: " + GetTypeName(found));
}

namespace System {

void ThrowNotSupportedSlot()
{
   throw NotSupportedException();
}

} // namespace System

namespace Authorize {

AuthUserNotFoundException::AuthUserNotFoundException(const std::string& user, int32_t code,
                                                     const std::exception* cause)
   : AuthException((code != 0 ? "Group " : "User ") + user), user_(user), code_(code)
{
   if (cause != nullptr) {
      MutableMessage() += ", cause: " + GetTypeName(typeid(*cause)) + "(" + cause->what() + ")";
   }
}

} // namespace Authorize

} // namespace Lattix

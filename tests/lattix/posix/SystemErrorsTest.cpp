#include "lattix/posix/SystemErrors.h"

#include "lattix/main/Exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

namespace {

using Lattix::System::ThrowFileErrnoException;
using Lattix::System::ThrowFileIOException;

template <class E>
bool IsExactly(const Lattix::Exception& e)
{
   return typeid(e) == typeid(E);
}

struct Expected {
   std::function<bool(const Lattix::Exception&)> isClass;
   const char* reason;
};

void ExpectFileException(const std::function<void()>& thrower, const Expected& expected, const std::string& label)
{
   try {
      thrower();
      ADD_FAILURE() << label << " did not throw";
   } catch (const Lattix::FileIOException& e) {
      EXPECT_TRUE(expected.isClass(e)) << label << ": " << typeid(e).name();
      EXPECT_EQ("/a/b", e.GetPath()) << label;
      EXPECT_EQ(expected.reason, e.GetReason()) << label;
      EXPECT_EQ(std::string(expected.reason) + " : /a/b", e.what()) << label;
      std::unique_ptr<Lattix::Exception> clone(e.Clone());
      EXPECT_TRUE(expected.isClass(*clone)) << label;
      EXPECT_STREQ(e.what(), clone->what()) << label;
   }
}

TEST(FileErrors, ResultCodesMapToFileExceptions)
{
   struct Case {
      int resultCode;
      Expected expected;
   };
   const Case cases[] = {
      {3, {IsExactly<Lattix::FileIOAlreadyExistsException>, "File already exists "}},
      {4, {IsExactly<Lattix::FileIOLockFailedException>, "Failed to lock file "}},
      {6, {IsExactly<Lattix::FileIONotFoundException>, "Could not find file "}},
      {7, {IsExactly<Lattix::FileIOPermissionDeniedException>, "Permission denied for file "}},
      {10, {IsExactly<Lattix::FileIONoSpaceException>, "No space left "}},
      {1, {IsExactly<Lattix::FileIOException>, "Unkown file io error"}},
      {9, {IsExactly<Lattix::FileIOException>, "Unkown file io error"}},
   };
   for (const Case& c : cases) {
      ExpectFileException([&] { ThrowFileIOException(c.resultCode, "/a/b"); }, c.expected,
                          "code " + std::to_string(c.resultCode));
   }
}

TEST(FileErrors, NotFoundMessageHasTwoBlanksBeforeTheColon)
{
   try {
      ThrowFileIOException(6, "/a/b");
      FAIL();
   } catch (const Lattix::FileIONotFoundException& e) {
      EXPECT_STREQ("Could not find file  : /a/b", e.what());
   }
}

TEST(FileErrors, SuccessAndEndOfFileReturn)
{
   EXPECT_NO_THROW(ThrowFileIOException(0, "/a/b"));
   EXPECT_NO_THROW(ThrowFileIOException(5, "/a/b"));
}

TEST(FileErrors, GeneralFailureThrowsTheCurrentErrno)
{
   errno = EISDIR;
   try {
      ThrowFileIOException(2, "/a/b");
      FAIL();
   } catch (const Lattix::SystemException& e) {
      EXPECT_EQ(EISDIR, e.GetErrorCode());
   }
}

TEST(FileErrors, ErrnoMapsToFileExceptions)
{
   struct Case {
      int errorNumber;
      Expected expected;
   };
   const Case cases[] = {
      {EPERM, {IsExactly<Lattix::FileIOPermissionDeniedException>, "Permission denied for file "}},
      {EACCES, {IsExactly<Lattix::FileIOPermissionDeniedException>, "Permission denied for file "}},
      {ENOENT, {IsExactly<Lattix::FileIONotFoundException>, "Could not find file "}},
      {EEXIST, {IsExactly<Lattix::FileIOAlreadyExistsException>, "File already exists "}},
      {ENOSPC, {IsExactly<Lattix::FileIONoSpaceException>, "No space left "}},
      {ENOLCK, {IsExactly<Lattix::FileIOLockFailedException>, "Failed to lock file "}},
   };
   for (const Case& c : cases) {
      ExpectFileException([&] { ThrowFileErrnoException("/a/b", c.errorNumber); }, c.expected,
                          "errno " + std::to_string(c.errorNumber));
   }
}

TEST(FileErrors, OtherErrnoThrowsSystemException)
{
   const int cases[] = {EIO, EISDIR, EBADF};
   for (int errorNumber : cases) {
      try {
         ThrowFileErrnoException("/a/b", errorNumber);
         ADD_FAILURE() << errorNumber;
      } catch (const Lattix::FileIOException&) {
         ADD_FAILURE() << errorNumber << " gave a file exception";
      } catch (const Lattix::SystemException& e) {
         EXPECT_EQ(errorNumber, e.GetErrorCode());
      }
   }
}

// The record keeps the failing call's errno while later calls change it.
TEST(SystemErrors, CapturedErrnoBuildsTheExceptionOfTheFailure)
{
   Lattix::ErrnoRecord record;
   errno = ECONNREFUSED;
   Lattix::CaptureErrno(record);
   errno = ENOENT;
   Lattix::SystemException fromRecord(record);
   Lattix::SystemException fromNumber(ECONNREFUSED);
   EXPECT_EQ(ECONNREFUSED, fromRecord.GetErrorCode());
   EXPECT_STREQ(fromNumber.what(), fromRecord.what());
   EXPECT_NE(std::string::npos, std::string(fromRecord.what()).find("Connection refused")) << fromRecord.what();

   errno = EPIPE;
   try {
      Lattix::ThrowLastSystemError();
      ADD_FAILURE() << "no exception";
   } catch (const Lattix::SystemException& e) {
      EXPECT_EQ(EPIPE, e.GetErrorCode());
      EXPECT_STREQ(Lattix::SystemException(EPIPE).what(), e.what());
   }
}

} // namespace

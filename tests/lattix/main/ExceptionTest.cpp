/*
 * Pins down what callers of the Lattix exception classes can rely on: the exact message texts, and
 * how an exception is copied, cloned and thrown again. Clone gives an owned copy and Throw on that
 * copy raises it, so an error can be stored on one thread and surface on another; the tests check
 * which class, fields, text and backtrace come through. System error codes, causes and type
 * mismatches are checked by the text they produce. The last test runs in a child process, because
 * it looks at what the logger writes to standard error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <typeinfo>

#include "lattix/main/Exception.h"
#include "lattix/main/StringUtils.h"
#include "lattix/ssl/SSLVerifyException.h"
#include "lattix/system/Backtrace.h"
#include "tests/support/PanicToStandardError.h"

namespace {

TEST(ExceptionTest, DefaultTexts)
{
   struct Case {
      // Returning the base class by value slices the derived object, so what() has to find its
      // text in the base part. A text supplied by an override in a derived class would be lost
      // here.
      std::function<Lattix::Exception()> make;
      const char* text;
   };
   // The file classes join a reason, " : " and the path. The reason "Could not find file " already
   // ends in a space, hence the two spaces before the colon in "Could not find file  : /a/b".
   const Case cases[] = {
      {[] { return Lattix::AlreadyExistsException(); }, "Already Exists"},
      {[] { return Lattix::AlreadyInitializedException(); }, "Already initialized"},
      {[] { return Lattix::Base64FormatException(); }, "Invalid base64-encoded string"},
      {[] { return Lattix::CanceledException(); }, "Operation was canceled"},
      {[] { return Lattix::DateTimeFormatException(); }, "Error formatting DateTime"},
      {[] { return Lattix::FileFormatException(); }, "File Format Exception"},
      {[] { return Lattix::IOException(); }, "IO error"},
      {[] { return Lattix::InProgressException(); }, "Operation is already in progress"},
      {[] { return Lattix::InvalidArgumentException(); }, "Invalid argument"},
      {[] { return Lattix::InvalidStateException(); }, "Invalid state"},
      {[] { return Lattix::NotFoundException(); }, "Object not found"},
      {[] { return Lattix::NotInitializedException(); }, "Not initialized"},
      {[] { return Lattix::NotSupportedException(); }, "Not Supported"},
      {[] { return Lattix::NumberFormatException(); }, "Error formatting number"},
      {[] { return Lattix::NumberRangeException(); }, "Number range exception"},
      {[] { return Lattix::TimeoutException(); }, "Operation timed out"},
      {[] { return Lattix::TypeMismatchException(); }, "Type Mismatch"},
      {[] { return Lattix::WrongThreadException(); }, "Wrong Thread"},
      {[] { return Lattix::Xml::ParsingAbortedException(); }, ""},
      {[] { return Lattix::FileIOException("/p"); }, "Unkown file io error : /p"},
      {[] { return Lattix::FileIONotFoundException("/a/b"); }, "Could not find file  : /a/b"},
      {[] { return Lattix::FileIOAlreadyExistsException("f"); }, "File already exists  : f"},
      {[] { return Lattix::FileIOLockFailedException("f"); }, "Failed to lock file  : f"},
      {[] { return Lattix::FileIONoSpaceException("f"); }, "No space left  : f"},
      {[] { return Lattix::FileIOPermissionDeniedException("f"); }, "Permission denied for file  : f"},
      {[] { return Lattix::NotInitializedException("string", "key"); }, "Not initialized: string key"},
      {[] { return Lattix::Authorize::AuthUserException("bob"); }, "User bob"},
      {[] { return Lattix::Authorize::AuthUserNotFoundException("bob", 0); }, "User bob"},
      {[] { return Lattix::Authorize::AuthUserNotFoundException("staff", 1); }, "Group staff"},
      {[] { return Lattix::Crypto::CryptoException("bad key"); }, "Crypto Exception: bad key"},
      {[] { return Lattix::Http::HttpException(404, "Not Found"); }, "HTTP error response: Not Found"},
      {[] { return Lattix::Ssl::SSLException("handshake failure"); }, "SSL Exception: handshake failure"},
      {[] { return Lattix::Xml::Security::DuplicateURIException("#a"); }, "Duplicate URI found: #a"},
      {[] { return Lattix::Xml::Security::MissingReferentException("#a"); }, "The URI could not be resolved: #a"},
   };
   for (const Case& c : cases) {
      // The temporary exception lives until the whole comparison has run, so the pointer from
      // what() is still valid inside it.
      EXPECT_STREQ(c.text, c.make().what());
   }
}

TEST(ExceptionTest, CauseNamesItsTypeAndText)
{
   Lattix::NotFoundException cause("no such entry");
   Lattix::Authorize::AuthUserNotFoundException e("bob", 0, &cause);
   // The cause is rendered as its type name followed by its own text in parentheses. Using typeid
   // here keeps the test independent of how the platform spells type names.
   EXPECT_EQ(std::string("User bob, cause: ") + typeid(cause).name() + "(no such entry)", e.what());
}

// Thrown by Throw on another thread, caught here by the exact class.
template <class Expected>
void ExpectCarriedAcrossThreads(const Lattix::Exception& original)
{
   // The clone is declared before the thread starts and outlives it, and the lambda's reference
   // captures rely on that.
   std::unique_ptr<Lattix::Exception> stored(original.Clone());
   std::string caughtWhat;
   // A raw pointer is enough: the backtrace is expected to be the one that the original holds, so
   // it outlasts the exception caught in the thread.
   const Lattix::System::Backtrace* caughtBacktrace = nullptr;
   bool caughtExact = false;
   // An exception that leaves a thread function ends the process, so the catch-all swallows a
   // wrong class. caughtExact then stays false and the check after join reports it. The join also
   // makes the captured locals readable here without a lock.
   std::thread([&] {
      try {
         stored->Throw();
      } catch (const Expected& e) {
         // A handler for a const reference also accepts derived classes, so the typeid comparison
         // is what proves the class is exact.
         caughtExact = typeid(e) == typeid(Expected);
         caughtWhat = e.what();
         caughtBacktrace = e.GetBacktrace();
      } catch (...) {
      }
   }).join();
   EXPECT_TRUE(caughtExact) << typeid(Expected).name();
   EXPECT_EQ(original.what(), caughtWhat);
   EXPECT_NE(nullptr, caughtBacktrace);
   // Equal pointers mean that cloning and throwing kept the backtrace of the original rather than
   // recording a new one at the throw. The null check before it stops two missing backtraces from
   // passing as equal.
   EXPECT_EQ(original.GetBacktrace(), caughtBacktrace);
}

TEST(ExceptionTest, CloneAndThrowCarryTheExactClassAcrossThreads)
{
   ExpectCarriedAcrossThreads<Lattix::NotFoundException>(Lattix::NotFoundException("gone"));
   ExpectCarriedAcrossThreads<Lattix::NumberRangeException>(Lattix::NumberRangeException());
   ExpectCarriedAcrossThreads<Lattix::FileIONotFoundException>(Lattix::FileIONotFoundException("/x"));
   ExpectCarriedAcrossThreads<Lattix::SystemException>(Lattix::SystemException(EIO));
   ExpectCarriedAcrossThreads<Lattix::Ssl::SSLHandshakeTimeoutException>(
      Lattix::Ssl::SSLHandshakeTimeoutException("late"));
   ExpectCarriedAcrossThreads<Lattix::Exception>(Lattix::Exception("plain"));
}

TEST(ExceptionTest, ClonesKeepTheirFields)
{
   // The temporary is destroyed at the end of this statement, so what is read below must be held
   // by the clone itself.
   std::unique_ptr<Lattix::Exception> clone(Lattix::FileIONotFoundException("/a/b").Clone());
   auto* file = dynamic_cast<Lattix::FileIONotFoundException*>(clone.get());
   ASSERT_NE(nullptr, file);
   EXPECT_EQ("/a/b", file->GetPath());
   EXPECT_EQ("Could not find file ", file->GetReason());

   clone.reset(Lattix::SystemException(ENOENT).Clone());
   // The reference form of dynamic_cast throws std::bad_cast on a wrong class, which fails the
   // test without a separate null check.
   EXPECT_EQ(ENOENT, dynamic_cast<Lattix::SystemException&>(*clone).GetErrorCode());

   clone.reset(Lattix::Ssl::SSLVerifyException("aa", "bb", "host", nullptr, false, 0, "").Clone());
   // This reference points into the object owned by clone, so clone must not be reset while it is
   // in use.
   auto& verify = dynamic_cast<Lattix::Ssl::SSLVerifyException&>(*clone);
   EXPECT_EQ("bb", verify.GetExpectedThumbprint());
   EXPECT_STREQ("SSL Exception: Verification parameters:\nPeerThumbprint: aa\nExpectedThumbprint: bb\n"
                "ExpectedPeerName: host\n",
                verify.what());
}

TEST(ExceptionTest, ParsingAbortedIsOnlyAnExceptionAfterCloning)
{
   // Unlike the classes above, this one does not keep its class through Clone: the copy is thrown
   // as a plain Exception. Code that wants to catch the specific class must do so before the
   // exception is stored and thrown again.
   Lattix::Xml::ParsingAbortedException original;
   std::unique_ptr<Lattix::Exception> stored(original.Clone());
   bool caughtAsParsingAborted = false;
   bool caughtAsException = false;
   std::thread([&] {
      // Handlers are tried in order, so the derived class has to come first; after the base
      // handler it could not be reached.
      try {
         stored->Throw();
      } catch (const Lattix::Xml::ParsingAbortedException&) {
         caughtAsParsingAborted = true;
      } catch (const Lattix::Exception& e) {
         caughtAsException = std::string(e.what()).empty() && e.GetBacktrace() == original.GetBacktrace();
      }
   }).join();
   EXPECT_FALSE(caughtAsParsingAborted);
   EXPECT_TRUE(caughtAsException);
}

TEST(ExceptionTest, SystemErrorTexts)
{
   try {
      Lattix::ThrowSystemError(EIO);
   } catch (const Lattix::SystemException& e) {
      EXPECT_EQ(EIO, e.GetErrorCode());
      EXPECT_STREQ(strerror(EIO), e.what());
   }

   Lattix::SystemException refused(ECONNREFUSED);
   std::string hint = Lattix::GetSocketErrorHint(ECONNREFUSED);
   // With an empty hint the next comparison would hold even if nothing were appended, so the hint
   // is required first.
   ASSERT_FALSE(hint.empty());
   EXPECT_EQ(std::string(strerror(ECONNREFUSED)) + hint, refused.what());

   // A caller's own text takes the place of the strerror text, but the socket hint is still added
   // and the code is kept.
   Lattix::SystemException own("Failed to open config", ECONNRESET);
   EXPECT_EQ(std::string("Failed to open config") + Lattix::GetSocketErrorHint(ECONNRESET), own.what());
   EXPECT_EQ(ECONNRESET, own.GetErrorCode());

   // The code is taken from errno, so nothing that could change errno may come between this
   // assignment and the call.
   errno = EACCES;
   try {
      Lattix::ThrowLastSystemError();
   } catch (const Lattix::SystemException& e) {
      EXPECT_EQ(EACCES, e.GetErrorCode());
   }
}

TEST(ExceptionTest, TypeMismatchNamesBothTypes)
{
   try {
      // The first argument is the expected type and the second the one found; swapping them would
      // give a plausible but wrong message.
      Lattix::ThrowTypeMismatch(typeid(Lattix::NotFoundException), typeid(Lattix::IOException));
      FAIL();
   } catch (const Lattix::TypeMismatchException& e) {
      EXPECT_EQ(std::string("Type Mismatch: expected: ") + typeid(Lattix::NotFoundException).name() +
                   ", found: " + typeid(Lattix::IOException).name(),
                e.what());
   }
   EXPECT_THROW(Lattix::System::ThrowNotSupportedSlot(), Lattix::NotSupportedException);
}

TEST(ExceptionTest, CopiesShareTheBacktraceOfTheFirstObject)
{
   Lattix::InvalidStateException first;
   Lattix::InvalidStateException second;
   ASSERT_NE(nullptr, first.GetBacktrace());
   EXPECT_NE(first.GetBacktrace(), second.GetBacktrace());
   Lattix::InvalidStateException copy(first);
   EXPECT_EQ(first.GetBacktrace(), copy.GetBacktrace());
   // The two references are those of first and copy. The count also shows that GetBacktrace hands
   // out a plain pointer without adding a reference of its own.
   EXPECT_EQ(2, first.GetBacktrace()->GetRefCount());
   EXPECT_FALSE(first.GetBacktraceText().empty());
}

TEST(ExceptionDeathTest, LogsMessageTypeAndBacktrace)
{
   // The child flushes the logger before it exits, so that the record has reached standard error
   // when the pattern is matched. In the type name, 6 and 17 are the lengths of "Lattix" and
   // "NotFoundException". The pattern also fixes the order: message, type, backtrace.
   EXPECT_EXIT(
      {
         OvoTest::LogPanicsToStandardError();
         Lattix::NotFoundException("no such key").LogException();
         Lattix::Service::GetDefaultLogger()->Flush();
         std::exit(0);
      },
      testing::ExitedWithCode(0),
      "Exception: no such key.*Type: N6Lattix17NotFoundExceptionE.*Backtrace:.*backtrace begin");
}

} // namespace

/*
 * Checks what YoxCommon::HandleVmRootError does with an error, depending on whether it is
 * unrecoverable and on the crashOnError setting. An unrecoverable error is reported and panics;
 * another one is logged and then panics only while crashOnError holds. DiskError supplies fixed
 * texts, which the tests look for in the panic output or the captured log.
 */
#include "common/YoxCommon.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

class DiskError : public VmRootError {
public:
   explicit DiskError(bool unrecoverable) : unrecoverable_(unrecoverable) {}

   const std::string& GetMessage() const override { return message_; }
   const std::string& GetBacktraceText() const override { return backtrace_; }
   bool IsUnrecoverable() const override { return unrecoverable_; }

private:
   std::string message_ = "disk gone";
   std::string backtrace_ = "frame-1 frame-2";
   bool unrecoverable_;
};

TEST(YoxCommon, UnrecoverableVmRootErrorIsReportedThenPanics)
{
   OVO_EXPECT_PANIC(
      {
         OvoTest::CommonTestApp::Get();
         YoxCommon::HandleVmRootError(DiskError(true));
      },
      // Other threads' lines may come between the two.
      "panic [^\n]*Unrecoverable VmRootError: [^\n]*DiskError[^(]*\\(disk gone\\) Backtrace: \n--> frame-1 frame-2\n"
      "(.|\n)* error [^\n]*An unrecoverable problem has occurred, stopping the Quandrel Tessellon service\\. Error: disk gone(.|\n)*"
      "Unrecoverable VmRootError\\. Panic!");
}

TEST(YoxCommon, OtherVmRootErrorPanicsWhileCrashOnErrorHolds)
{
   // Nothing sets crashOnError here, so this relies on the value that holds without a setting.
   OVO_EXPECT_PANIC(
      {
         OvoTest::CommonTestApp::Get();
         YoxCommon::HandleVmRootError(DiskError(false));
      },
      " error [^\n]*Unhandled VmRootError: [^\n]*DiskError[^(]*\\(disk gone\\)  disk gone Backtrace:\n--> frame-1 frame-2(.|\n)*"
      "PANIC common/YoxCommon\\.cpp:[0-9]+");
}

TEST(YoxCommon, OtherVmRootErrorIsOnlyLoggedWithoutCrashOnError)
{
   OvoTest::CommonTestApp& app = OvoTest::CommonTestApp::Get();
   app.Rewrite("<debug><crashOnError>false</crashOnError></debug>");
   OvoTest::CapturedLog log;
   YoxCommon::HandleVmRootError(DiskError(false));
   // Puts the settings back before the checks, because a failed ASSERT leaves the test at once and
   // would otherwise keep crashOnError off for later tests.
   app.Rewrite("");
   std::string text = log.Text();
   size_t line = text.find(" error ");
   ASSERT_NE(std::string::npos, line) << text;
   // Each search starts where the previous one matched, so the level, the message and the type
   // name must appear in this order.
   size_t at = text.find("Unhandled VmRootError: ", line);
   ASSERT_NE(std::string::npos, at) << text;
   size_t error = text.find("DiskError", at);
   EXPECT_NE(std::string::npos, error) << text;
   EXPECT_NE(std::string::npos, text.find("(disk gone)  disk gone Backtrace:\n--> frame-1 frame-2", error)) << text;
}

} // namespace

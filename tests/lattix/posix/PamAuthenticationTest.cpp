/*
 * Runs AuthenticateWithPam against service stacks written for the test, and calls the conversation
 * function and the token helpers directly. The expected results are 0 for success, 1 for a refusal
 * and 2 when a new password is required, and a token comes back with 0 alone. The concurrency test
 * holds two authentications at FIFOs and reads a log written by their check script, which shows
 * whether they overlapped.
 */
#include "lattix/posix/PamAuthentication.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdlib>
#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/AuthTokenHelperPosix.h"
#include "tests/lattix/asio/PoolTestSupport.h"
#include "tests/lattix/posix/PamTestService.h"
#include "tests/support/TempDir.h"

using namespace Lattix::System;

namespace {

class PamAuthenticationTest : public ::testing::Test {
protected:
   void SetUp() override { Lattix::SetStaticInitCompleted(); }
};

TEST_F(PamAuthenticationTest, ResultFollowsTheServiceStack)
{
   OvoTest::TempDir dir;
   // Passes only when the conversation hands over the right password (pam_exec ignores
   // the credentials step, so pam_permit answers it).
   std::string check = dir.Write("check.sh", "#!/bin/sh\nread -r password\n[ \"$password\" = s3cret ]\n");
   chmod(check.c_str(), 0755);
   struct Case {
      const char* name;
      std::string stack;
      const char* user;
      const char* password;
      int32_t expected;
   };
   // The cases fail at different stages: auth, account, credentials, or the user lookup after PAM
   // has agreed. An account step answering new_authtok_reqd gives 2 rather than 1, and refused
   // credentials give 1 although auth passed.
   const Case cases[] = {
      {"permit", "auth required pam_permit.so\naccount required pam_permit.so\n", "root", "x", 0},
      {"deny", "auth required pam_deny.so\naccount required pam_permit.so\n", "root", "x", 1},
      {"account refused", "auth required pam_permit.so\naccount required pam_deny.so\n", "root", "x",
       1},
      {"new password required",
       "auth required pam_permit.so\naccount required pam_debug.so acct=new_authtok_reqd\n", "root",
       "x", 2},
      {"credentials refused",
       "auth required pam_debug.so auth=success cred=cred_err\naccount required pam_permit.so\n",
       "root", "x", 1},
      {"right password",
       "auth required pam_exec.so expose_authtok quiet " + check +
          "\nauth required pam_permit.so\naccount required pam_permit.so\n",
       "root", "s3cret", 0},
      {"wrong password",
       "auth required pam_exec.so expose_authtok quiet " + check +
          "\nauth required pam_permit.so\naccount required pam_permit.so\n",
       "root", "guess", 1},
      {"user without entry", "auth required pam_permit.so\naccount required pam_permit.so\n",
       "ovo-no-such-user", "x", 1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::PamTestService service(c.stack);
      Lattix::Ref<AuthTokenHelper> token;
      EXPECT_EQ(c.expected, AuthenticateWithPam(c.user, c.password, token));
      // Result 2 must leave the token null as well, not just a plain refusal.
      EXPECT_EQ(c.expected == 0, !token.IsNull());
      if (token) {
         EXPECT_STREQ(c.user, token->GetPasswordEntry().pw_name);
      }
   }
}

TEST_F(PamAuthenticationTest, ConversationAnswersByMessageStyle)
{
   // The order is user, then password: a prompt with echo gets the first, one without echo the
   // second.
   PamCredentials credentials = {"alice", "pw"};
   struct Case {
      int style;
      int expectedStatus;
      const char* expectedResponse;
   };
   const Case cases[] = {
      {PAM_PROMPT_ECHO_OFF, PAM_SUCCESS, "pw"},
      {PAM_PROMPT_ECHO_ON, PAM_SUCCESS, "alice"},
      {PAM_TEXT_INFO, PAM_SUCCESS, ""},
      {PAM_ERROR_MSG, PAM_CONV_ERR, nullptr},
      {99, PAM_CONV_ERR, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.style);
      // The message under test follows a prompt, so a failure must free a made response.
      struct pam_message first = {PAM_PROMPT_ECHO_ON, "login:"};
      struct pam_message second = {c.style, "text"};
      const struct pam_message* messages[] = {&first, &second};
      // Starts out null, so that the failure cases can check that no array was handed to the
      // caller.
      struct pam_response* responses = nullptr;
      EXPECT_EQ(c.expectedStatus, PamConversation(2, messages, &responses, &credentials));
      if (c.expectedResponse == nullptr) {
         EXPECT_EQ(nullptr, responses);
         continue;
      }
      ASSERT_NE(nullptr, responses);
      EXPECT_STREQ("alice", responses[0].resp);
      EXPECT_STREQ(c.expectedResponse, responses[1].resp);
      // As with PAM itself, the caller owns the answers: the strings are freed first, then the
      // array that holds them. The empty answer to PAM_TEXT_INFO is a real string too.
      free(responses[0].resp);
      free(responses[1].resp);
      free(responses);
   }
}

TEST_F(PamAuthenticationTest, TokenForUnknownUserThrowsNotFound)
{
   try {
      Lattix::Ref<AuthTokenHelper> token(new AuthTokenHelperPosix("ovo-no-such-user"));
      FAIL() << "no exception";
   } catch (const Lattix::SystemException& e) {
      EXPECT_EQ(ENOENT, e.GetErrorCode());
   }
   Lattix::Ref<AuthTokenHelper> token;
   // Unlike the constructor above, this helper lets no exception out for an unknown user and
   // leaves the token null.
   CreateTokenForUser("ovo-no-such-user", token);
   EXPECT_TRUE(token.IsNull());
   // The cast selects the constructor taking a user id; a bare 0 is also a null pointer constant.
   Lattix::Ref<AuthTokenHelper> root(new AuthTokenHelperPosix(static_cast<uid_t>(0)));
   EXPECT_STREQ("root", root->GetPasswordEntry().pw_name);
}

// The thread's system call number from /proc, -1 while it runs in user space.
long CurrentSystemCall(pid_t thread)
{
   std::string text = OvoTest::TempDir::Read("/proc/self/task/" + std::to_string(thread) + "/syscall");
   // A blocked thread's text begins with the call number, and stol stops at the blank after it:
   // "202 0x..." gives 202, which is futex on x86-64.
   return text.empty() || text.compare(0, 7, "running") == 0 ? -1 : std::stol(text);
}

// Opens the gate's writing end once its reader waits, and lets the reader go.
bool OpenGate(const std::string& gate)
{
   int descriptor = -1;
   // Opening a FIFO for writing with O_NONBLOCK fails until someone has it open for reading, so
   // success proves that the script has reached its gate. A blocking open could hang for ever if
   // the script never came.
   if (!OvoTest::WaitUntil([&]() { return (descriptor = open(gate.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; })) {
      return false;
   }
   bool written = write(descriptor, "go\n", 3) == 3;
   close(descriptor);
   return written;
}

// Each authentication's check waits at a gate of its user: the second one
// waits for the first authentication's lock, not inside PAM beside it.
TEST_F(PamAuthenticationTest, ConcurrentAuthenticationsRunOneAfterTheOther)
{
   OvoTest::TempDir dir;
   std::string log = dir.File("log");
   for (const char* user : {"root", "daemon"}) {
      // The gates must exist before an authentication starts, or the script's redirection would
      // fail instead of waiting.
      ASSERT_EQ(0, mkfifo(dir.File(std::string("gate-") + user).c_str(), 0600));
   }
   // pam_exec sets PAM_USER, which both picks the gate and labels the log lines.
   std::string check = dir.Write("check.sh", "#!/bin/sh\necho \"start $PAM_USER\" >> " + log + "\nread -r go < " +
                                                dir.Path() + "/gate-$PAM_USER\necho \"end $PAM_USER\" >> " + log +
                                                "\n");
   chmod(check.c_str(), 0755);
   OvoTest::PamTestService service("auth required pam_exec.so quiet " + check +
                                   "\nauth required pam_permit.so\naccount required pam_permit.so\n");
   int32_t results[2] = {-1, -1};
   // Set by the second thread and polled by this one; 0 means that it has not started yet.
   std::atomic<pid_t> secondThread{0};
   std::thread first([&]() {
      Lattix::Ref<AuthTokenHelper> token;
      results[0] = AuthenticateWithPam("root", "x", token);
   });
   // The second thread may start only when the first is known to be inside its check; otherwise
   // either could come first.
   EXPECT_TRUE(OvoTest::WaitUntil([&]() { return OvoTest::TempDir::Read(log) == "start root\n"; }));
   std::thread second([&]() {
      secondThread = static_cast<pid_t>(syscall(SYS_gettid));
      Lattix::Ref<AuthTokenHelper> token;
      results[1] = AuthenticateWithPam("daemon", "x", token);
   });
   // Waiting for a lock shows up as a futex call, whereas a thread inside PAM beside the first
   // would be waiting for its own check script.
   EXPECT_TRUE(OvoTest::WaitUntil([&]() {
      return secondThread.load() != 0 && CurrentSystemCall(secondThread.load()) == SYS_futex;
   }));
   // EXPECT is used while the threads run: an ASSERT would return early and destroy joinable
   // threads, which ends the program. The daemon's gate has no reader until the first
   // authentication has finished, so this order lets both through.
   EXPECT_TRUE(OpenGate(dir.File("gate-root")));
   EXPECT_TRUE(OpenGate(dir.File("gate-daemon")));
   first.join();
   second.join();
   EXPECT_EQ(0, results[0]);
   EXPECT_EQ(0, results[1]);
   // Overlapping runs would put "start daemon" before "end root".
   EXPECT_EQ("start root\nend root\nstart daemon\nend daemon\n", OvoTest::TempDir::Read(log));
}

} // namespace

#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

namespace OvoTest {

// Runs body in a forked child, for tests that change the process's identity.
// body answers "" on success or what went wrong; the answer (or the child's
// abnormal end) comes back to the caller.
template <class Body>
std::string RunInForkedChild(Body body)
{
   int fds[2];
   if (pipe(fds) != 0) {
      return "pipe failed";
   }
   pid_t child = fork();
   if (child == 0) {
      close(fds[0]);
      std::string failure;
      try {
         failure = body();
      } catch (const std::exception& e) {
         failure = std::string("exception: ") + e.what();
      } catch (...) {
         failure = "unknown exception";
      }
      ssize_t ignored = write(fds[1], failure.data(), failure.size());
      (void)ignored;
      _exit(failure.empty() ? 0 : 1);
   }
   close(fds[1]);
   std::string failure;
   char buffer[256];
   ssize_t count;
   while ((count = read(fds[0], buffer, sizeof buffer)) > 0) {
      failure.append(buffer, static_cast<size_t>(count));
   }
   close(fds[0]);
   int status = 0;
   waitpid(child, &status, 0);
   if (!WIFEXITED(status)) {
      return "child ended abnormally";
   }
   if (WEXITSTATUS(status) != 0 && failure.empty()) {
      return "child exited with " + std::to_string(WEXITSTATUS(status));
   }
   return failure;
}

} // namespace OvoTest

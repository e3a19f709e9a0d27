#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "lib/config/Preference.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestKeys.h"

// Shared by the binding's tests: the run's self-signed server certificate (RSA 2048, SHA-256, for
// "localhost" and 127.0.0.1), preferences of the test's own, and
// a TLS handshake over a socket pair. Tests that bind OpenSSL run in child processes: binding
// and the preference store are once per process.

namespace SSLTest {

inline std::string Run(const std::string& command)
{
   return OvoTest::RunCommand(command);
}

// The run's self-signed server certificate and its key (tests/support/TestKeys.h); children of
// the test program inherit the directory through the environment.
inline const std::string& CertificateDir()
{
   static const std::string dir = OvoTest::TestKeyDir() + "/libssl";
   return dir;
}

inline std::string CertFile()
{
   return CertificateDir() + "/cert.pem";
}

inline std::string KeyFile()
{
   return CertificateDir() + "/key.pem";
}

// The certificate's fingerprint as the openssl command prints it, in lower case.
inline std::string Fingerprint(const char* digest)
{
   std::string line = Run(std::string("openssl x509 -noout -fingerprint -") + digest + " -in " +
                          CertFile());
   std::string value = line.substr(line.find('=') + 1);
   while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) {
      value.pop_back();
   }
   for (char& c : value) {
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
   }
   return value;
}

// Points the preference store at a system configuration holding the given lines and at an empty
// home directory (call before binding). Without lines nothing is made on disk: the paths do not
// exist, which suits death tests, whose child processes never clean up.
class Preferences {
public:
   explicit Preferences(const std::string& systemConfig)
   {
      if (systemConfig.empty()) {
         setenv("HOME", "/nonexistent/ovo-test-home", 1);
         Preference_SetSystemConfigPath("/nonexistent/ovo-test-config");
         return;
      }
      dir_ = std::make_unique<OvoTest::TempDir>();
      std::filesystem::create_directories(dir_->Path() + "/home");
      setenv("HOME", (dir_->Path() + "/home").c_str(), 1);
      Preference_SetSystemConfigPath(
         dir_->Write("config", "libdir = \"" + dir_->Path() + "\"\n" + systemConfig).c_str());
   }

private:
   std::unique_ptr<OvoTest::TempDir> dir_;
};

inline SSL_CTX* ServerContext(uint64_t options, const std::string& ciphers)
{
   SSL_CTX* context = SSL_CTX_new(TLS_server_method());
   SSL_CTX_set_options(context, options);
   SSL_CTX_set_cipher_list(context, ciphers.c_str());
   SSL_CTX_use_certificate_file(context, CertFile().c_str(), SSL_FILETYPE_PEM);
   SSL_CTX_use_PrivateKey_file(context, KeyFile().c_str(), SSL_FILETYPE_PEM);
   return context;
}

// A client context speaking exactly the one protocol version.
inline SSL_CTX* ClientContext(int version)
{
   SSL_CTX* context = SSL_CTX_new(TLS_client_method());
   SSL_CTX_set_min_proto_version(context, version);
   SSL_CTX_set_max_proto_version(context, version);
   SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
   return context;
}

// True when both ends complete the handshake; the client gets the given application data.
inline bool Handshake(SSL_CTX* server, SSL_CTX* client, int dataIndex = -1,
                      void* clientData = nullptr)
{
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      return false;
   }
   int serverResult = 0;
   std::thread serverThread([&] {
      SSL* ssl = SSL_new(server);
      SSL_set_fd(ssl, fds[0]);
      serverResult = SSL_accept(ssl);
      SSL_free(ssl);
      close(fds[0]);
   });
   SSL* ssl = SSL_new(client);
   SSL_set_fd(ssl, fds[1]);
   if (dataIndex >= 0) {
      SSL_set_ex_data(ssl, dataIndex, clientData);
   }
   int clientResult = SSL_connect(ssl);
   SSL_free(ssl);
   close(fds[1]);
   serverThread.join();
   return clientResult == 1 && serverResult == 1;
}

template <typename Body>
void RunInChild(Body body)
{
   // A fresh process: a forked child would inherit what other tests logged or registered.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   CertificateDir();
   EXPECT_EXIT({ _exit(body() ? 0 : 1); }, ::testing::ExitedWithCode(0), "");
}

inline bool Expect(bool condition, const std::string& what)
{
   if (!condition) {
      fprintf(stderr, "check failed: %s\n", what.c_str());
   }
   return condition;
}

} // namespace SSLTest

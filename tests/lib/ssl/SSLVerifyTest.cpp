/*
 * Checks how a server's certificate is judged during real handshakes. Connect puts the expected
 * host name, thumbprint and mode into an SSLVerifyState and attaches it to the client connection;
 * OpenSSL then calls VerifyCallback, which finds the record again and lets SSL_VerifyCbHelper
 * decide and write its verdict, flags and text into it. Bind must come first, since it loads
 * OpenSSL and reserves the slot that links the two. The last test fills a record directly and
 * needs no OpenSSL.
 */
#include "lib/ssl/SSLVerify.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "lib/ssl/SSLBinding.h"
#include "lib/ssl/SSLDefaults.h"
#include "lib/ssl/SSLVerifyInt.h"
#include "tests/lib/ssl/SSLTestSupport.h"

namespace {

using SSLTest::Expect;

// Slot for the record in a connection's extra data; while it is negative, Handshake attaches
// nothing.
int gStateIndex = -1;

// What the framework's verify callback does: find the connection's record and apply the rule.
int VerifyCallback(int, X509_STORE_CTX* storeContext)
{
   SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
   // The result goes back to OpenSSL, where 0 breaks off the handshake.
   return SSL_VerifyCbHelper(storeContext, static_cast<SSLVerifyState*>(
                                              SSL_get_ex_data(ssl, gStateIndex)));
}

struct Outcome {
   bool connected;
   SSLVerifyState state;
};

Outcome Connect(const char* hostName, const std::string& thumbprint, int32_t mode)
{
   SSL_CTX* server = SSLTest::ServerContext(SSL_GetProtocolFlags(), SSL_GetCipherList());
   // No root certificates are loaded, so the self-signed server chain cannot be trusted.
   SSL_CTX* client = SSL_CTX_new(TLS_client_method());
   SSL_CTX_set_verify(client, SSL_VERIFY_PEER, VerifyCallback);
   Outcome outcome = {};
   strcpy(outcome.state.hostName, hostName);
   strcpy(outcome.state.thumbprint, thumbprint.c_str());
   outcome.state.mode = mode;
   // The callback writes through this pointer to a local; that holds because Handshake frees the
   // connection before it returns.
   outcome.connected = SSLTest::Handshake(server, client, gStateIndex, &outcome.state);
   SSL_CTX_free(client);
   SSL_CTX_free(server);
   return outcome;
}

bool Bind()
{
   SSLLoadSharedLibraries(nullptr);
   gStateIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
   return gStateIndex >= 0;
}

const char kHeader[] = "The remote host certificate has these problems:\n\n* ";

TEST(SSLVerifyTest, PeersAreJudgedByThumbprintOrChainAndName)
{
   SSLTest::CertificateDir();
   std::string sha256 = SSLTest::Fingerprint("sha256");
   std::string sha1 = SSLTest::Fingerprint("sha1");
   // 32 pairs with 31 colons make 95 characters, 20 pairs with 19 colons make 59.
   ASSERT_EQ(sha256.size(), 95u);
   ASSERT_EQ(sha1.size(), 59u);
   // A matching pin gives verdict 4 and connects even with the wrong host name. Without one the
   // problems decide: mode 0 refuses with verdict 1, mode 1 connects with verdict 3 but records
   // the same flags. An empty host name raises no name problem.
   struct Case {
      const char* what;
      const char* host;
      std::string thumbprint;
      int32_t mode;
      bool connected;
      int32_t verdict;
      int32_t digest;
      uint64_t problems;
   } cases[] = {
      {"sha-256 pin, wrong host", "wrong.example", sha256, 0, true, 4, 2, 0},
      {"sha-1 pin", "", sha1, 0, true, 4, 0, 0},
      {"wrong host, no pin", "wrong.example", "", 0, false, 1, 0,
       SSL_PROBLEM_HOST_NAME | SSL_PROBLEM_SELF_SIGNED},
      {"wrong host, no pin, accept anyway", "wrong.example", "", 1, true, 3, 0,
       SSL_PROBLEM_HOST_NAME | SSL_PROBLEM_SELF_SIGNED},
      {"right host, untrusted chain", "localhost", "", 0, false, 1, 0, SSL_PROBLEM_SELF_SIGNED},
      {"ip address, untrusted chain", "127.0.0.1", "", 0, false, 1, 0, SSL_PROBLEM_SELF_SIGNED},
      {"nothing expected", "", "", 0, false, 1, 0, SSL_PROBLEM_SELF_SIGNED},
      {"wrong pin", "", std::string(95, '0'), 0, false, 1, 2, SSL_PROBLEM_SELF_SIGNED},
   };
   // One child binds once and makes every connection.
   SSLTest::RunInChild([&cases] {
      SSLTest::Preferences preferences("");
      if (!Bind()) {
         return false;
      }
      bool ok = true;
      for (const Case& c : cases) {
         Outcome outcome = Connect(c.host, c.thumbprint, c.mode);
         const SSLVerifyState& state = outcome.state;
         std::string what = std::string(c.what) + ": ";
         ok &= Expect(outcome.connected == c.connected, what + "handshake");
         ok &= Expect(state.verdict == c.verdict, what + "verdict " +
                                                     std::to_string(state.verdict));
         ok &= Expect(state.digest == c.digest, what + "digest");
         ok &= Expect(state.problemFlags == c.problems,
                      what + "flags " + std::to_string(state.problemFlags));
         ok &= Expect(state.selfSigned, what + "self-signed");
         // Even a matching pin leaves trusted unset: the peer is let in, but its chain stays
         // unproven.
         ok &= Expect(!state.trusted, what + "not trusted");
         if (c.problems == 0) {
            ok &= Expect(state.problemText[0] == '\0', what + "no problem text");
         } else {
            ok &= Expect(strncmp(state.problemText, kHeader, strlen(kHeader)) == 0,
                         what + "problem text: " + state.problemText);
         }
      }
      return ok;
   });
}

TEST(SSLVerifyTest, ProblemTextStaysWithin511Characters)
{
   SSLVerifyState state = {};
   std::string problem(100, 'p');
   for (int i = 0; i < 10; i++) {
      SSLVerifyRecordProblem(&state, problem.c_str(), uint64_t(1) << i);
   }
   // Uncut, the text would have 51 + 10 * 100 + 9 * 4 = 1087 characters.
   std::string text = state.problemText;
   EXPECT_EQ(text.size(), 511u);
   EXPECT_EQ(text.rfind(kHeader, 0), 0u);
   EXPECT_EQ(text.substr(strlen(kHeader), 100), problem);
   EXPECT_EQ(text.substr(strlen(kHeader) + 100, 4), "\n\n* ");
   // All ten bits are kept, including those whose text no longer fitted.
   EXPECT_EQ(state.problemFlags, 0x3FFu);
}

} // namespace

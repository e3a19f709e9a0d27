/*
 * Tests how a connection judges its peer's certificate: by thumbprint, by chain and host name, or
 * by accepting any. Each test attaches a verify record to a connection, runs a handshake in this
 * process and then takes back either a binding that describes the peer or an exception that lists
 * the problems. The fixture's two helpers cover the two directions, a verifying client and a
 * verifying server, and both end in the same step that collects the outcome. Further tests cover
 * sharing contexts between threads, input limits, and the binding and exception classes alone.
 */
#include "lattix/ssl/SSLPeerVerification.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/crypto/Certificate.h"
#include "lattix/main/Exception.h"
#include "lattix/ssl/SSLContextImpl.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/ssl/SSLVerifyException.h"
#include "tests/lattix/ssl/SocketPairTls.h"
#include "tests/support/SslTestSupport.h"

using Lattix::Ref;
using Lattix::Ssl::SSLBindingInfoImpl;
using Lattix::Ssl::SSLContextImpl;
using Lattix::Ssl::SSLException;
using Lattix::Ssl::SSLVerifyException;
using Lattix::Ssl::SSLVerifyRecord;

namespace {

// Heads the list of problems, both in the exception's text and in the verify errors of a binding
// that was accepted although its chain failed.
const char kProblems[] = "The remote host certificate has these problems:";
const char kHostNameProblem[] = "Host name does not match the subject name(s) in certificate.";

std::string Lower(std::string text)
{
   // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
   // plain char may hold.
   std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
   return text;
}

// What a verified handshake left behind on the connection that verified its peer.
struct Verification {
   SslTest::HandshakeOutcome handshake;
   // The value -1 stands for "no record attached"; with a record it is one of the SSL_VERDICT
   // values.
   int32_t verdict = -1;
   // At most one of binding and error is filled, depending on how the handshake ended. The binding
   // can be null even after success, when the peer sent no certificate.
   Ref<SSLBindingInfoImpl> binding;
   std::shared_ptr<SSLException> error;
};

class PeerVerification : public SslTest::SslFixture {
protected:
   const SslTest::Certificates& files_ = SslTest::Certificates::Get();

   // Reads the file on each call, so every key store made from it gets a certificate object of its
   // own.
   Lattix::Crypto::CertificateList TrustCa() const { return {SslTest::ReadCertificate(files_.Pem("ca"))}; }

   // Takes back the record as the stream does: the binding after success, the error after failure.
   static Verification Finish(SSL* verifying, const SslTest::HandshakeOutcome& handshake, bool succeeded)
   {
      // Has to run while the connection is alive, since the record hangs on it. The flag must tell
      // how the verifying side fared: it decides which of the two results is asked for, and the
      // other stays null.
      Verification result;
      result.handshake = handshake;
      auto* record = static_cast<SSLVerifyRecord*>(
         SSL_get_ex_data(verifying, Lattix::Ssl::GetVerifyRecordIndex()));
      // Read before the take calls below, which take the record's result back from the connection.
      result.verdict = record == nullptr ? -1 : record->state.verdict;
      if (succeeded) {
         Lattix::Ssl::TakePeerBinding(verifying, result.binding);
      } else {
         Lattix::Ssl::TakeVerifyError(verifying, result.error);
      }
      return result;
   }

   // A client of the system's context, trusting the given certificates, against a plain
   // server presenting the named certificate.
   Verification VerifyServer(const std::string& serverName, const std::string& peerName,
                             const std::string& thumbprint, const Lattix::Crypto::CertificateList& trusted)
   {
      Ref<Lattix::Ssl::SSLContext> context = SslTest::MakeContext(SslTest::MakeKeyStore("", trusted).Get());
      // The native context belongs to the Ref above, which stays in scope until both connections
      // are freed.
      SSL* client = SSL_new(static_cast<SSLContextImpl*>(context.Get())->GetNativeContext());
      SslTest::PlainSettings plain;
      plain.certificateName = serverName;
      SSL_CTX* serverContext = SslTest::MakePlainContext(plain, files_.Dir());
      SSL* server = SSL_new(serverContext);
      // Must precede the handshake, because verification runs during it and works from the name
      // and thumbprint stored here.
      Lattix::Ssl::AttachVerifyRecord(client, peerName, thumbprint, SSL_VERIFY_MODE_CLIENT);
      SslTest::HandshakeOutcome handshake = SslTest::RunHandshake(client, server);
      // The client is the verifying side here, so its own outcome decides between binding and
      // error, not the server's.
      Verification result = Finish(client, handshake, handshake.client);
      SSL_free(client);
      SSL_free(server);
      SSL_CTX_free(serverContext);
      return result;
   }

   // A server of the system's context that requests a client certificate and accepts any, against
   // a plain client presenting the named certificate (none for an empty name).
   Verification VerifyClient(const std::string& clientName, const Lattix::Crypto::CertificateList& trusted)
   {
      Ref<Lattix::Ssl::SSLContext> context =
         SslTest::MakeContext(SslTest::MakeKeyStore("server", trusted).Get(), true);
      SSL* server = SSL_new(static_cast<SSLContextImpl*>(context.Get())->GetNativeContext());
      SslTest::PlainSettings plain;
      plain.certificateName = clientName;
      SSL_CTX* clientContext = SslTest::MakePlainContext(plain, files_.Dir());
      SSL* client = SSL_new(clientContext);
      // Attached to the server this time, without a name or thumbprint to compare; the mode is
      // what lets the handshake go on whatever the certificate is.
      Lattix::Ssl::AttachVerifyRecord(server, "", "", SSL_VERIFY_MODE_ACCEPT_ANYWAY);
      SslTest::HandshakeOutcome handshake = SslTest::RunHandshake(client, server);
      // The server's outcome counts here, as it is the one that verifies.
      Verification result = Finish(server, handshake, handshake.server);
      SSL_free(client);
      SSL_free(server);
      SSL_CTX_free(clientContext);
      return result;
   }
};

// Either a matching thumbprint or a good chain together with a matching name is enough. The
// binding keeps apart why the peer was accepted and whether its issuer is trusted.
TEST_F(PeerVerification, ClientAcceptsTheServerOnItsThumbprintOrOnChainAndName)
{
   struct Case {
      const char* name;
      const char* server;
      std::string peerName;
      std::string thumbprint;
      bool trustCa;
      int32_t verdict;
      bool trusted;
      bool chainVerified;
   };
   // A matching thumbprint settles the matter first: it accepts a self-signed certificate with the
   // wrong name, though the binding remains untrusted. The last case has a good chain and name as
   // well, and so is trusted, but the verdict is still the thumbprint and chainVerified stays
   // false. Letter case in the expected thumbprint is ignored.
   const Case cases[] = {
      {"lowerCaseSha1OfSelfSigned", "self", "", Lower(files_.Thumbprint("self")), false,
       SSL_VERDICT_THUMBPRINT, false, false},
      {"thumbprintOutweighsWrongName", "self", "elsewhere", files_.Thumbprint("self"), false,
       SSL_VERDICT_THUMBPRINT, false, false},
      {"caIssuedNameInAltNames", "server", "localhost", "", true, SSL_VERDICT_CHAIN_AND_NAME, true, true},
      {"caIssuedAddressInAltNames", "server", "127.0.0.1", "", true, SSL_VERDICT_CHAIN_AND_NAME, true, true},
      {"caIssuedMatchingThumbprint", "server", "localhost", files_.Thumbprint("server"), true,
       SSL_VERDICT_THUMBPRINT, true, false},
   };
   for (const Case& c : cases) {
      Verification result = VerifyServer(c.server, c.peerName, c.thumbprint, c.trustCa ? TrustCa() : Lattix::Crypto::CertificateList{});
      // Asserted rather than expected, because the binding read further down exists only after
      // success.
      ASSERT_TRUE(result.handshake.client) << c.name;
      EXPECT_TRUE(result.handshake.server) << c.name;
      EXPECT_EQ(c.verdict, result.verdict) << c.name;
      ASSERT_NE(nullptr, result.binding.Get()) << c.name;
      EXPECT_EQ(c.trusted, result.binding->IsTrusted()) << c.name;
      EXPECT_EQ(c.chainVerified, result.binding->IsChainVerified()) << c.name;
      EXPECT_EQ("", result.binding->GetVerifyErrors()) << c.name;
      // The binding reports the thumbprint in its usual capitals, even when the expected one was
      // given in lower case.
      EXPECT_EQ(files_.Thumbprint(c.server), result.binding->GetThumbprint()) << c.name;
      EXPECT_EQ(std::string("/CN=") + (c.server == std::string("self") ? "selfsigned" : "server"),
                result.binding->GetSubjectName())
         << c.name;
      ASSERT_NE(nullptr, result.binding->GetCertificate()) << c.name;
      EXPECT_EQ(files_.Thumbprint(c.server), result.binding->GetCertificate()->GetThumbprint()) << c.name;
   }
}

TEST_F(PeerVerification, ExpectedThumbprintLengthPicksTheDigest)
{
   struct Case {
      const char* digest;
      size_t length;
   };
   // A thumbprint is two hex digits per byte with a colon between bytes, so n bytes take 3n - 1
   // characters: 20 bytes of SHA-1 give 59, and 64 bytes of SHA-512 give 191. The five lengths
   // differ, which is why the length alone can name the digest.
   const Case cases[] = {{"sha1", 59}, {"sha224", 83}, {"sha256", 95}, {"sha384", 143}, {"sha512", 191}};
   for (const Case& c : cases) {
      std::string expected = files_.Thumbprint("self", c.digest);
      ASSERT_EQ(c.length, expected.size()) << c.digest;
      Verification accepted = VerifyServer("self", "", expected, {});
      ASSERT_TRUE(accepted.handshake.client) << c.digest;
      EXPECT_EQ(SSL_VERDICT_THUMBPRINT, accepted.verdict) << c.digest;
      ASSERT_NE(nullptr, accepted.binding.Get()) << c.digest;
      EXPECT_EQ(expected, accepted.binding->GetThumbprint()) << c.digest;

      // One changed digit: the peer's thumbprint is still computed with the same digest.
      std::string wrong = expected;
      // Swaps the first digit for one that surely differs, keeping length and form, so the digest
      // chosen stays the same and only the comparison fails.
      wrong[0] = wrong[0] == '0' ? '1' : '0';
      Verification rejected = VerifyServer("self", "", wrong, {});
      EXPECT_FALSE(rejected.handshake.client) << c.digest;
      auto* error = dynamic_cast<SSLVerifyException*>(rejected.error.get());
      ASSERT_NE(nullptr, error) << c.digest;
      // The peer's real thumbprint is reported in the expected one's digest, so the two can be
      // compared digit by digit in the message.
      EXPECT_EQ(expected, error->GetPeerThumbprint()) << c.digest;
   }
}

TEST_F(PeerVerification, RejectedServerGivesVerifyExceptionListingTheProblems)
{
   // Builds a well-formed SHA-1 thumbprint of zeros: 59 characters with colons at 2, 5 and so on
   // up to 56, that is 20 pairs and 19 colons. Its length selects SHA-1, and it matches no real
   // certificate here.
   std::string wrongThumbprint(59, '0');
   for (size_t colon = 2; colon < wrongThumbprint.size(); colon += 3) {
      wrongThumbprint[colon] = ':';
   }
   // Thumbprint, name and chain all fail at once. The name "localhost" is not in the self-signed
   // certificate, and no certificate is trusted.
   Verification result = VerifyServer("self", "localhost", wrongThumbprint, {});
   EXPECT_FALSE(result.handshake.client);
   // The server fails too, since the client breaks off the handshake when it rejects the
   // certificate.
   EXPECT_FALSE(result.handshake.server);
   EXPECT_EQ(SSL_VERDICT_REJECTED, result.verdict);
   auto* error = dynamic_cast<SSLVerifyException*>(result.error.get());
   ASSERT_NE(nullptr, error);
   // The host name problem comes first and OpenSSL's own text second, each as a starred entry
   // after a blank line; the whole message is compared, so order and spacing are part of the test.
   std::string problems = std::string(kProblems) + "\n\n* " + kHostNameProblem + "\n\n* " +
                          X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
   EXPECT_EQ("SSL Exception: Verification parameters:\nPeerThumbprint: " + files_.Thumbprint("self") +
                "\nExpectedThumbprint: " + wrongThumbprint + "\nExpectedPeerName: localhost\n" + problems,
             std::string(error->what()));
   EXPECT_EQ(problems, error->GetProblemText());
   EXPECT_TRUE(error->IsSelfSigned());
   EXPECT_NE(0u, error->GetProblemBits() & SSL_PROBLEM_HOST_NAME);
   ASSERT_NE(nullptr, error->GetCertificate());
   EXPECT_EQ(files_.Thumbprint("self"), error->GetCertificate()->GetThumbprint());

   // Thrown and caught by class, a copy keeps every field.
   try {
      error->Throw();
   } catch (const SSLVerifyException& copy) {
      EXPECT_EQ(std::string(error->what()), copy.what());
      // Compares pointers: the copy refers to the same certificate object and does not make
      // another.
      EXPECT_EQ(error->GetCertificate(), copy.GetCertificate());
      EXPECT_EQ(error->GetProblemBits(), copy.GetProblemBits());
   }
}

// The other ways to be turned away: an issuer that is not trusted, a good chain under another
// name, and a good chain with nothing given to compare. The last shows that a trusted chain alone
// never suffices for the client mode here.
TEST_F(PeerVerification, UntrustedOrMismatchedCaIssuedServerIsRejected)
{
   struct Case {
      const char* name;
      std::string peerName;
      bool trustCa;
      std::string problem;
   };
   const Case cases[] = {
      {"untrustedIssuer", "localhost", false,
       X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)},
      {"nameNotInCertificate", "elsewhere.example", true, kHostNameProblem},
      {"noNameNoThumbprint", "", true, ""},
   };
   for (const Case& c : cases) {
      Verification result = VerifyServer("server", c.peerName, "", c.trustCa ? TrustCa() : Lattix::Crypto::CertificateList{});
      EXPECT_FALSE(result.handshake.client) << c.name;
      EXPECT_EQ(SSL_VERDICT_REJECTED, result.verdict) << c.name;
      auto* error = dynamic_cast<SSLVerifyException*>(result.error.get());
      ASSERT_NE(nullptr, error) << c.name;
      EXPECT_EQ("", error->GetExpectedThumbprint()) << c.name;
      EXPECT_EQ(c.peerName, error->GetExpectedPeerName()) << c.name;
      // The server certificate was issued by the CA, so it must not be reported as self-signed
      // even when its issuer is unknown.
      EXPECT_FALSE(error->IsSelfSigned()) << c.name;
      EXPECT_NE(std::string::npos, error->GetProblemText().find(c.problem)) << c.name << ": " << error->what();
   }
}

TEST_F(PeerVerification, ServerRequestingClientCertificateAcceptsAnyAndRecordsIt)
{
   struct Case {
      const char* name;
      const char* client;
      bool trustCa;
      bool binding;
      bool trusted;
   };
   // A client without a certificate gets through but leaves no binding. With one, the handshake
   // succeeds whether or not the issuer is trusted, and only the trusted flag differs. Trusting
   // the CA does not help the self-signed client, which the CA did not issue.
   const Case cases[] = {
      {"noCertificate", "", true, false, false},
      {"trustedClient", "client", true, true, true},
      {"untrustedClient", "client", false, true, false},
      {"selfSignedClient", "self", true, true, false},
   };
   for (const Case& c : cases) {
      Verification result = VerifyClient(c.client, c.trustCa ? TrustCa() : Lattix::Crypto::CertificateList{});
      EXPECT_TRUE(result.handshake.client) << c.name;
      ASSERT_TRUE(result.handshake.server) << c.name;
      EXPECT_EQ(c.binding, result.binding.Get() != nullptr) << c.name;
      // Without a certificate there was nothing to judge, so the verdict stays NONE; the checks
      // after this block would dereference the null binding.
      if (result.binding.Get() == nullptr) {
         EXPECT_EQ(SSL_VERDICT_NONE, result.verdict) << c.name;
         continue;
      }
      // No name and no thumbprint to accept on: the verdict is always "accepted anyway".
      EXPECT_EQ(SSL_VERDICT_ACCEPTED_ANYWAY, result.verdict) << c.name;
      EXPECT_EQ(c.trusted, result.binding->IsTrusted()) << c.name;
      // False even for the trusted client, because this flag follows the verdict and not the state
      // of the chain.
      EXPECT_FALSE(result.binding->IsChainVerified()) << c.name;
      // Trust and verify errors mirror each other: a trusted peer has no error text, an untrusted
      // one must have some.
      EXPECT_EQ(c.trusted, result.binding->GetVerifyErrors().empty()) << c.name << ": "
                                                                      << result.binding->GetVerifyErrors();
      if (!c.trusted) {
         EXPECT_EQ(0u, result.binding->GetVerifyErrors().find(kProblems)) << c.name;
      }
   }
}

// One client and one server context, each shared by every handshake as the agent shares them,
// both verifying a CA-issued peer on several threads at once (first use of each certificate
// included): every handshake gets its own verdict and binding. Under the thread sanitizer this
// is also the check that verification keeps no state of its own on a shared context.
TEST_F(PeerVerification, SharedContextsVerifyManyHandshakesAtOnce)
{
   Ref<Lattix::Ssl::SSLContext> clientContext =
      SslTest::MakeContext(SslTest::MakeKeyStore("client", TrustCa()).Get());
   Ref<Lattix::Ssl::SSLContext> serverContext =
      SslTest::MakeContext(SslTest::MakeKeyStore("server", TrustCa()).Get(), true);
   constexpr int kHandshakes = 6;
   // Sized before any thread starts and never resized, so each thread can write its own element
   // without a lock.
   std::vector<Verification> clients(kHandshakes);
   std::vector<Verification> servers(kHandshakes);
   std::mutex mutex;
   std::condition_variable started;
   bool go = false;
   std::vector<std::thread> threads;
   for (int i = 0; i < kHandshakes; ++i) {
      // The index is captured by value, because the loop changes it while the threads run; all
      // else is shared by reference and outlives them thanks to the joins.
      threads.emplace_back([&, i]() {
         SSL* client = SSL_new(static_cast<SSLContextImpl*>(clientContext.Get())->GetNativeContext());
         SSL* server = SSL_new(static_cast<SSLContextImpl*>(serverContext.Get())->GetNativeContext());
         Lattix::Ssl::AttachVerifyRecord(client, "localhost", "", SSL_VERIFY_MODE_CLIENT);
         Lattix::Ssl::AttachVerifyRecord(server, "", "", SSL_VERIFY_MODE_ACCEPT_ANYWAY);
         {
            // Holds each thread, with its connections ready, until all have been started, so that
            // the handshakes overlap. The predicate covers spurious wake-ups and a thread that
            // arrives after the signal.
            std::unique_lock<std::mutex> lock(mutex);
            started.wait(lock, [&]() { return go; });
         }
         SslTest::HandshakeOutcome handshake = SslTest::RunHandshake(client, server);
         // Both results are collected in the thread that ran the handshake, before the connections
         // and their records are freed.
         clients[i] = Finish(client, handshake, handshake.client);
         servers[i] = Finish(server, handshake, handshake.server);
         SSL_free(client);
         SSL_free(server);
      });
   }
   {
      std::lock_guard<std::mutex> lock(mutex);
      // Set under the mutex, so that it cannot slip in between a thread's check of the flag and
      // its going to sleep, which would lose the wake-up.
      go = true;
   }
   started.notify_all();
   for (std::thread& thread : threads) {
      // Once all threads are joined, their results can be read without a lock.
      thread.join();
   }
   for (int i = 0; i < kHandshakes; ++i) {
      ASSERT_TRUE(clients[i].handshake.client) << i;
      ASSERT_TRUE(clients[i].handshake.server) << i;
      EXPECT_EQ(SSL_VERDICT_CHAIN_AND_NAME, clients[i].verdict) << i;
      ASSERT_NE(nullptr, clients[i].binding.Get()) << i;
      EXPECT_TRUE(clients[i].binding->IsChainVerified()) << i;
      // Each side must hold the other's certificate: the client has the server's thumbprint and
      // the server the client's. A mix-up between the two records would show here.
      EXPECT_EQ(files_.Thumbprint("server"), clients[i].binding->GetThumbprint()) << i;
      EXPECT_EQ(SSL_VERDICT_ACCEPTED_ANYWAY, servers[i].verdict) << i;
      ASSERT_NE(nullptr, servers[i].binding.Get()) << i;
      EXPECT_TRUE(servers[i].binding->IsTrusted()) << i;
      EXPECT_EQ(files_.Thumbprint("client"), servers[i].binding->GetThumbprint()) << i;
   }
}

TEST_F(PeerVerification, OverLongNameOrThumbprintIsRefusedBeforeTheHandshake)
{
   struct Case {
      std::string peerName;
      std::string thumbprint;
      std::string error;  // empty: accepted
   };
   // The longest values still allowed. For thumbprints, 191 is exactly the length of a SHA-512
   // one, so the limit turns away no supported digest; one character more is refused.
   const std::string name511(511, 'n');
   const std::string thumbprint191(191, 'A');
   const Case cases[] = {
      {name511, "", ""},
      {name511 + "n", "", "Host name too long (max 511) for SSL connection: '" + name511 + "n'"},
      {"", thumbprint191, ""},
      {"", thumbprint191 + "A", "Thumbprint too long (max 191) for SSL connection: '" + thumbprint191 + "A'"},
   };
   Ref<Lattix::Ssl::SSLContext> context = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
   for (const Case& c : cases) {
      SSL* connection = SSL_new(static_cast<SSLContextImpl*>(context.Get())->GetNativeContext());
      std::string error;
      try {
         Lattix::Ssl::AttachVerifyRecord(connection, c.peerName, c.thumbprint, SSL_VERIFY_MODE_CLIENT);
      } catch (const Lattix::InvalidArgumentException& thrown) {
         error = thrown.what();
      }
      EXPECT_EQ(c.error, error);
      // Refusal must leave the connection untouched: no record attached and peer verification
      // still off, as on a new connection. When accepted, the name and thumbprint are stored in
      // full length.
      auto* record = static_cast<SSLVerifyRecord*>(SSL_get_ex_data(connection, Lattix::Ssl::GetVerifyRecordIndex()));
      EXPECT_EQ(c.error.empty(), record != nullptr);
      EXPECT_EQ(c.error.empty() ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, SSL_get_verify_mode(connection));
      if (record != nullptr) {
         EXPECT_EQ(c.peerName, record->state.hostName);
         EXPECT_EQ(c.thumbprint, record->state.thumbprint);
      }
      // Freeing the connection frees a record still attached.
      SSL_free(connection);
   }
}

TEST_F(PeerVerification, BindingsAndCertificateOnlyExceptionDescribeThemselves)
{
   // A binding without a peer must still be able to describe itself and returns no certificate.
   Ref<SSLBindingInfoImpl> empty(new SSLBindingInfoImpl);
   EXPECT_EQ("<SSL '', trusted: false>", empty->ToString());
   EXPECT_EQ(nullptr, empty->GetCertificate());

   Ref<Lattix::Crypto::Certificate> certificate = SslTest::ReadCertificate(files_.Pem("self"));
   // The bytes belong to the certificate, which stays in scope while the binding is built from
   // them. The thumbprint given with them is free text here and need not match.
   const Lattix::Crypto::Blob* der = certificate->GetBlob();
   Ref<SSLBindingInfoImpl> binding(
      new SSLBindingInfoImpl("/CN=selfsigned", der->GetData(), der->GetSize(), "AB:CD"));
   // Sets the trusted flag, which is the one that shows up in the text form below.
   binding->SetVerification(true, false, "");
   EXPECT_EQ("<SSL '/CN=selfsigned', trusted: true>", binding->ToString());
   EXPECT_TRUE(binding->GetCertificate()->Equals(certificate.Get()));
   EXPECT_TRUE(typeid(Lattix::System::SSLBindingInfo) == binding->GetBindingKind());

   SSLVerifyException fromCertificate(certificate.Get());
   EXPECT_EQ("SSL Exception: Verification parameters:\nPeerThumbprint: " + files_.Thumbprint("self") +
                "\nExpectedThumbprint: \nExpectedPeerName: \nunknown error",
             std::string(fromCertificate.what()));
   // An exception made from a certificate alone has no verification result to report, so it
   // carries the top bit, 63, and the text "unknown error".
   EXPECT_EQ(uint64_t{1} << 63, fromCertificate.GetProblemBits());
   // With no verification behind it, this answer can only come from the certificate itself, which
   // is why the CA-issued one below gives the opposite.
   EXPECT_TRUE(fromCertificate.IsSelfSigned());
   SSLVerifyException issued(SslTest::ReadCertificate(files_.Pem("server")).Get());
   EXPECT_FALSE(issued.IsSelfSigned());
}

} // namespace

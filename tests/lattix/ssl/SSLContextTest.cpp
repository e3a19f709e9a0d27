/*
 * Tests how an SSL context is configured, built from a key store and used in handshakes. The first
 * group only turns settings and the disabling variable into a settings object; the second builds
 * contexts, inspects the native OpenSSL object and runs client and server in this process. The
 * last group starts a whole application in a death-test child, because there the settings come
 * from its configuration file and the variable from the environment. Connections and plain
 * contexts are freed by hand in each handshake test, while library objects are held by Ref.
 */
#include "lattix/ssl/SSLContextImpl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lattix/crypto/KeyStore.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/ssl/SSLContextSettings.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/ssl/SSLPeerVerification.h"
#include "lattix/ssl/SSLServerSocketImpl.h"
#include "lattix/ssl/SSLVerifyException.h"
#include "lib/ssl/SSLBinding.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/lattix/main/AppTestSupport.h"
#include "tests/lattix/ssl/SocketPairTls.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/SslTestSupport.h"

using Lattix::Ref;
using Lattix::Ssl::SSLContext;
using Lattix::Ssl::SSLContextImpl;

namespace {

// Only the death-test children set this variable in their environment; the table tests below pass
// its value to ReadContextSettings as an argument and leave the environment alone.
const char kDisabledVariable[] = "LATTIX_SSL_DISABLED_PROTOCOLS";

struct NamedOption {
   const char* name;
   uint64_t bit;
};

// The order here is the order in which ProtocolsOff lists names, and the expected strings in the
// tests are compared whole, so moving an entry breaks them.
const NamedOption kProtocolOptions[] = {
   {"NO_SSLv3", SSL_OP_NO_SSLv3},     {"NO_TLSv1", SSL_OP_NO_TLSv1},     {"NO_TLSv1_1", SSL_OP_NO_TLSv1_1},
   {"NO_TLSv1_2", SSL_OP_NO_TLSv1_2}, {"NO_TLSv1_3", SSL_OP_NO_TLSv1_3},
};

// Options expected in each context whose option word is derived, not configured; the protocol
// settings have no influence on them.
const NamedOption kFixedOptions[] = {
   {"CIPHER_SERVER_PREFERENCE", SSL_OP_CIPHER_SERVER_PREFERENCE},
   {"NO_COMPRESSION", SSL_OP_NO_COMPRESSION},
   {"NO_TICKET", SSL_OP_NO_TICKET},
   {"DONT_INSERT_EMPTY_FRAGMENTS", SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS},
};

// The protocol options of a word that are off, by name, e.g. "NO_SSLv3 NO_TLSv1_3".
std::string ProtocolsOff(uint64_t options)
{
   std::string names;
   for (const NamedOption& option : kProtocolOptions) {
      if ((options & option.bit) != 0) {
         // The first name goes in bare and later ones bring their own blank, so the result has no
         // blank at either end.
         names += names.empty() ? option.name : std::string(" ") + option.name;
      }
   }
   return names;
}

std::string FixedOptionsMissing(uint64_t options)
{
   // Works the other way round from ProtocolsOff: a name is added when its bit is clear. Each name
   // carries a leading blank, so a word lacking only the ticket option gives " NO_TICKET", and a
   // complete word gives an empty string.
   std::string names;
   for (const NamedOption& option : kFixedOptions) {
      if ((options & option.bit) == 0) {
         names += std::string(" ") + option.name;
      }
   }
   return names;
}

// Gives the OpenSSL object for direct inspection. The cast is unchecked, so the context must
// really be an SSLContextImpl. Callers do not free the result: it stays with the context, which
// has to outlive its use.
SSL_CTX* Native(SSLContext* context)
{
   return static_cast<SSLContextImpl*>(context)->GetNativeContext();
}

class ContextSettings : public ::testing::Test {
protected:
   // Runs once before the first test of the suite. These tests create no context, so the library
   // is loaded here explicitly.
   static void SetUpTestSuite() { SSLLoadSharedLibraries(nullptr); }
};

// Each case states the protocol list that must come out and the protocols that must then be off.
// The configured list wins over the variable, and without either one only TLS 1.2 stays on. Cipher
// and curve lists must keep their defaults throughout, since no case touches them.
TEST_F(ContextSettings, SettingsAndVariableRankAsConfigured)
{
   struct Case {
      const char* name;
      std::vector<std::pair<std::string, std::string>> settings;
      const char* disabled;  // null: variable unset
      std::string protocolList;
      std::string protocolsOff;
   };
   // A set variable starts from the table tls1.0, tls1.1, tls1.2 and strikes out what it names:
   // "TLSv1" leaves "tls1.1,tls1.2", which is wider than the default of TLS 1.2 alone. Names match
   // in any letter case but with their blanks, so in "tlsv1, tlsv1.1" the second piece matches
   // nothing and tls1.1 stays. The configured list is reported exactly as written, even where its
   // names enable nothing. TLS 1.3 is off in each case.
   const Case cases[] = {
      {"defaults", {}, nullptr, "tls1.2", "NO_SSLv3 NO_TLSv1 NO_TLSv1_1 NO_TLSv1_3"},
      {"listWithBlankAndUpperCase", {{"protocols", "tls1.1, TLS1.2"}}, nullptr, "tls1.1, TLS1.2",
       "NO_SSLv3 NO_TLSv1 NO_TLSv1_3"},
      {"variableRemovesTls10", {}, "TLSv1", "tls1.1,tls1.2", "NO_SSLv3 NO_TLSv1 NO_TLSv1_3"},
      {"variableAnyCaseSkipsEmptyAndUnknown", {}, "tlsV1.2,,sslv3,TLSV1", "tls1.1", "NO_SSLv3 NO_TLSv1 NO_TLSv1_2 NO_TLSv1_3"},
      {"variableNamingAll", {}, "tlsv1,tlsv1.1,tlsv1.2", "", "NO_SSLv3 NO_TLSv1 NO_TLSv1_1 NO_TLSv1_2 NO_TLSv1_3"},
      {"variablePiecesAreNotTrimmed", {}, "tlsv1, tlsv1.1", "tls1.1,tls1.2", "NO_SSLv3 NO_TLSv1 NO_TLSv1_3"},
      {"emptyVariableGivesTheWholeTable", {}, "", "tls1.0,tls1.1,tls1.2", "NO_SSLv3 NO_TLSv1_3"},
      {"configuredListOutranksVariable", {{"protocols", "tls1.2"}}, "tlsv1.2", "tls1.2",
       "NO_SSLv3 NO_TLSv1 NO_TLSv1_1 NO_TLSv1_3"},
      {"unknownNamesEnableNothing", {{"protocols", "tls1.3 ssl2"}}, nullptr, "tls1.3 ssl2",
       "NO_SSLv3 NO_TLSv1 NO_TLSv1_1 NO_TLSv1_2 NO_TLSv1_3"},
   };
   for (const Case& c : cases) {
      // A fresh configuration for each case, so that a protocol list set by one case cannot reach
      // the next.
      Ref<Lattix::Service::Config> config;
      Lattix::Service::CreateScratchConfig(config);
      Ref<Lattix::Service::Config::View> root;
      config->GetRootView(root);
      for (const auto& setting : c.settings) {
         // Written through the root view with the full path and read back through the "lattix/ssl"
         // view under the short name, as ReadContextSettings is handed only the latter.
         root->Set("lattix/ssl/" + setting.first, setting.second);
      }
      Ref<Lattix::Service::Config::View> view;
      config->GetView("lattix/ssl", view);
      Lattix::Ssl::SSLContextSettings settings = Lattix::Ssl::ReadContextSettings(view.Get(), c.disabled);
      EXPECT_EQ(c.protocolList, settings.protocolList) << c.name;
      EXPECT_EQ(c.protocolsOff, ProtocolsOff(settings.options)) << c.name;
      EXPECT_EQ("", FixedOptionsMissing(settings.options)) << c.name;
      EXPECT_EQ("ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES", settings.cipherList) << c.name;
      EXPECT_EQ("prime256v1:secp384r1:secp521r1", settings.curvesList) << c.name;
   }
}

// Once an option word is configured it is used whole: neither the protocol list "tls1.0" nor the
// variable "tlsv1.2" adds a bit to it, and the fixed options are not added either. The cipher and
// curve lists are replaced independently of that.
TEST_F(ContextSettings, ConfiguredOptionWordAndListsReplaceTheDerivedOnes)
{
   Ref<Lattix::Service::Config> config;
   Lattix::Service::CreateScratchConfig(config);
   Ref<Lattix::Service::Config::View> view;
   config->GetView("lattix/ssl", view);
   view->Set("protocols", "tls1.0");
   view->Set("cipherList", "AES128-GCM-SHA256");
   view->Set("curvesList", "secp384r1");
   struct Case {
      int32_t configured;
      uint64_t applied;
   };
   // The zero case shows that a configured 0 counts as a value and clears all options, rather than
   // being taken for a missing setting.
   const Case cases[] = {
      {static_cast<int32_t>(SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TICKET), SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TICKET},
      {0, 0},
      // Sign-extended into OpenSSL's wider option type.
      {INT32_MIN, 0xFFFFFFFF80000000u},
   };
   for (const Case& c : cases) {
      // The view is shared by the cases, so each pass overwrites the word of the one before; the
      // protocol, cipher and curve settings stay as set above.
      view->Set("sslOptions", c.configured);
      Lattix::Ssl::SSLContextSettings settings = Lattix::Ssl::ReadContextSettings(view.Get(), "tlsv1.2");
      EXPECT_EQ(c.applied, settings.options) << c.configured;
      EXPECT_EQ("AES128-GCM-SHA256", settings.cipherList);
      EXPECT_EQ("secp384r1", settings.curvesList);
   }
}

// What creating a server context over the key store throws; empty when it succeeds.
std::string CreationError(Lattix::Crypto::KeyStore* store, Ref<SSLContext>& slot)
{
   // Only SSLException is turned into text; an exception of another type leaves this function and
   // fails the calling test. The slot is the caller's, who can therefore check what a failed
   // creation did to it.
   try {
      Lattix::Ssl::CreateSSLContext(store, false, slot);
   } catch (const Lattix::Ssl::SSLException& thrown) {
      return thrown.what();
   }
   return "";
}

// Base of the tests that need real certificates and contexts. It keeps a reference to the
// certificate set handed out by Get(), from which tests take file names by short certificate name.
class Context : public SslTest::SslFixture {
protected:
   const SslTest::Certificates& files_ = SslTest::Certificates::Get();
};

// Looks at the finished native context instead of the settings object, which shows that the
// derived options were in fact applied to OpenSSL.
TEST_F(Context, DefaultContextOffersOnlyTls12WithoutCacheOrTickets)
{
   Ref<SSLContext> context = SslTest::MakeContext(SslTest::MakeKeyStore("server").Get());
   uint64_t options = SSL_CTX_get_options(Native(context.Get()));
   EXPECT_EQ("NO_SSLv3 NO_TLSv1 NO_TLSv1_1 NO_TLSv1_3", ProtocolsOff(options));
   EXPECT_EQ("", FixedOptionsMissing(options));
   // Reads the mode back from OpenSSL: with it off, the context keeps no sessions of its own for
   // resumption, and the ticket option checked above closes the other way to resume.
   EXPECT_EQ(SSL_SESS_CACHE_OFF, SSL_CTX_get_session_cache_mode(Native(context.Get())));
   EXPECT_EQ(3, context->GetKind());
   EXPECT_NE(nullptr, context->GetKeyStore());
   EXPECT_NE(nullptr, SSL_CTX_get0_certificate(Native(context.Get())));
}

// Confirms by handshake what the option bits promise: a client pinned to another version fails on
// both sides, and a client free to choose ends up with TLS 1.2.
TEST_F(Context, DefaultContextHandshakesOnlyTls12)
{
   struct Case {
      const char* name;
      int minVersion;
      int maxVersion;
      const char* cipherList;
      bool succeeds;
   };
   // The old versions need security level 0 on the client, as OpenSSL may otherwise refuse them
   // there, and the failure would then say nothing about the server's options. The last case sets
   // no version bounds, so the server's options alone decide.
   const Case cases[] = {
      {"tls11Only", TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},
      {"tls10Only", TLS1_VERSION, TLS1_VERSION, "DEFAULT:@SECLEVEL=0", false},
      {"tls12Only", TLS1_2_VERSION, TLS1_2_VERSION, "", true},
      {"tls13Only", TLS1_3_VERSION, TLS1_3_VERSION, "", false},
      {"anyVersion", 0, 0, "", true},
   };
   // One server context serves all the cases; only the client context and the two connections are
   // made anew for each.
   Ref<SSLContext> context = SslTest::MakeContext(SslTest::MakeKeyStore("server").Get());
   for (const Case& c : cases) {
      SslTest::PlainSettings plain;
      plain.minVersion = c.minVersion;
      plain.maxVersion = c.maxVersion;
      plain.cipherList = c.cipherList;
      SSL_CTX* clientContext = SslTest::MakePlainContext(plain, files_.Dir());
      SSL* client = SSL_new(clientContext);
      SSL* server = SSL_new(Native(context.Get()));
      SslTest::HandshakeOutcome outcome = SslTest::RunHandshake(client, server);
      EXPECT_EQ(c.succeeds, outcome.client) << c.name;
      EXPECT_EQ(c.succeeds, outcome.server) << c.name;
      if (c.succeeds) {
         // The version is compared only after success, since a failed handshake has not settled on
         // one.
         EXPECT_EQ("TLSv1.2", outcome.version) << c.name;
      }
      // A connection holds its own reference to its context in OpenSSL, so the client context
      // lives until both this reference and the connection's are gone.
      SSL_free(client);
      SSL_free(server);
      SSL_CTX_free(clientContext);
   }
}

// Goes through three kinds of key store: one with trusted certificates only, one whose certificate
// file holds a chain, and several whose trusted list names a certificate twice. The first two must
// give a context, the last kind must be refused.
TEST_F(Context, KeyStoreContentsAreLoadedOrRefused)
{
   Ref<Lattix::Crypto::Certificate> ca = SslTest::ReadCertificate(files_.Pem("ca"));
   Ref<Lattix::Crypto::Certificate> server = SslTest::ReadCertificate(files_.Pem("server"));

   // Without a key (and so without a certificate): the trusted list alone, no key check.
   Ref<Lattix::Crypto::KeyStore> trustOnly;
   Lattix::Crypto::CreateKeyStore(nullptr, nullptr, {ca}, trustOnly);
   Ref<SSLContext> context = SslTest::MakeContext(trustOnly.Get());
   // The context must hand back the very key store it was made from, not an equal one.
   EXPECT_EQ(trustOnly.Get(), context->GetKeyStore());
   EXPECT_EQ(nullptr, SSL_CTX_get0_certificate(Native(context.Get())));

   // The certificate's chain goes with it, leaf first.
   OvoTest::TempDir dir;
   std::string serverChain = dir.File("serverchain.pem");
   std::string caAfterServer = dir.File("chain.pem");
   // Joins the PEM files with the server certificate first, because the first certificate of the
   // file has to be the one that belongs to the server key.
   OvoTest::RunCommand("cat " + files_.Pem("server") + " " + files_.Pem("ca") + " > " + serverChain);
   Ref<SSLContext> chained =
      SslTest::MakeContext(SslTest::MakeKeyStoreFromFiles(serverChain, files_.Key("server")).Get());
   STACK_OF(X509)* extra = nullptr;
   // Fills in a pointer to the stack inside the context, so it must not be freed here and is valid
   // only as long as the chained context lives.
   SSL_CTX_get_extra_chain_certs(Native(chained.Get()), &extra);
   ASSERT_NE(nullptr, extra);
   // The file holds two certificates: the server's own is set as the context's certificate, which
   // leaves just the CA for the extra chain.
   EXPECT_EQ(1, sk_X509_num(extra));

   // Here the CA comes first and the server certificate second, the reverse of the chain above, so
   // that a duplicate can hide behind the first certificate of a file.
   OvoTest::RunCommand("cat " + files_.Pem("ca") + " " + files_.Pem("server") + " > " + caAfterServer);
   struct Case {
      const char* name;
      Lattix::Crypto::CertificateList trusted;
   };
   // Duplicates are judged by certificate content, not by object: reading the CA file twice gives
   // two objects and is refused just like one object listed twice. In the last case the list
   // entries begin with different certificates, and the repeated server certificate is found only
   // by walking the second entry's chain.
   const Case duplicates[] = {
      {"sameObjectTwice", {ca, ca}},
      {"sameCertificateReadTwice", {ca, SslTest::ReadCertificate(files_.Pem("ca"))}},
      {"secondInAChain", {server, SslTest::ReadCertificate(caAfterServer)}},
   };
   for (const Case& c : duplicates) {
      Ref<Lattix::Crypto::KeyStore> store = SslTest::MakeKeyStore("server", c.trusted);
      Ref<SSLContext> slot;
      std::string error = CreationError(store.Get(), slot);
      EXPECT_NE(std::string::npos, error.find("SSL Exception: ")) << c.name;
      EXPECT_NE(std::string::npos, error.find("cert already in hash table")) << c.name << ": " << error;
      // A refused key store must leave the caller's empty slot empty, with no half-built context
      // in it.
      EXPECT_EQ(nullptr, slot.Get()) << c.name;
   }
}

// Pairs the server's certificate with the client's key, two valid halves that do not belong
// together. The mismatch has to surface when the context is created, not at the first handshake.
TEST_F(Context, KeyNotMatchingTheCertificateFailsTheContext)
{
   Ref<Lattix::Crypto::Certificate> certificate = SslTest::ReadCertificate(files_.Pem("server"));
   Ref<Lattix::Crypto::PrivateKey> otherKey;
   Lattix::Crypto::CreatePrivateKey(files_.Key("client"), "", otherKey);
   Ref<Lattix::Crypto::KeyStore> store;
   Lattix::Crypto::CreateKeyStore(otherKey.Get(), certificate.Get(), {}, store);
   // The slot is filled beforehand so that the test can tell whether a failing creation disturbs
   // it: the caller must keep the context it had, as the pointer comparison at the end shows.
   Ref<SSLContext> slot = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
   SSLContext* before = slot.Get();
   EXPECT_THROW(Lattix::Ssl::CreateSSLContext(store.Get(), false, slot), Lattix::Ssl::SSLException);
   EXPECT_EQ(before, slot.Get());
}

TEST_F(Context, DsaKeyIsTakenAfterTheRsaAttempt)
{
   Ref<Lattix::Crypto::Certificate> certificate = SslTest::ReadCertificate(files_.Pem("dsa"));
   Ref<Lattix::Crypto::PrivateKey> key;
   Lattix::Crypto::CreatePrivateKey(files_.Key("dsa"), "", key);
   // Both are checked before use, so that a DSA file that cannot be read shows up here and not as
   // a failure of the context.
   ASSERT_NE(nullptr, certificate.Get());
   ASSERT_NE(nullptr, key.Get());
   Ref<Lattix::Crypto::KeyStore> store;
   Lattix::Crypto::CreateKeyStore(key.Get(), certificate.Get(), {}, store);
   Ref<SSLContext> context = SslTest::MakeContext(store.Get());
   EXPECT_NE(nullptr, context.Get());
   // Success alone is not enough: an entry left in this thread's OpenSSL error queue could be
   // taken by a later SSL_get_error call for a failure of its own connection. Peeking leaves the
   // queue as it is.
   EXPECT_EQ(0u, ERR_peek_error());
}

// Changes a context after it was created and checks the effect through new connections. A failed
// load throws, yet the context remains usable and accepts the right file afterwards.
TEST_F(Context, VerifyLocationsAndCrlCheckApplyToLaterHandshakes)
{
   Ref<SSLContext> context = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
   std::string error;
   try {
      context->LoadVerifyLocations(files_.Dir() + "/missing.pem", "");
   } catch (const Lattix::Ssl::SSLException& thrown) {
      error = thrown.what();
   }
   EXPECT_EQ(0u, error.find("SSL Exception: ")) << error;
   context->LoadVerifyLocations(files_.Pem("ca"), "");

   // Runs one handshake with the context as client and returns "ok", "failed" for a failure
   // without a verify exception, or the problem text of that exception. Both connections are new
   // on each call, so a change made to the context between two calls can take effect.
   auto handshake = [&]() {
      SslTest::PlainSettings plain;
      plain.certificateName = "server";
      SSL_CTX* serverContext = SslTest::MakePlainContext(plain, files_.Dir());
      SSL* server = SSL_new(serverContext);
      SSL* client = SSL_new(Native(context.Get()));
      Lattix::Ssl::AttachVerifyRecord(client, "localhost", "", SSL_VERIFY_MODE_CLIENT);
      SslTest::HandshakeOutcome outcome = SslTest::RunHandshake(client, server);
      std::shared_ptr<Lattix::Ssl::SSLException> failure;
      // The error is taken from the client's verify record, so this has to come before the client
      // is freed.
      Lattix::Ssl::TakeVerifyError(client, failure);
      SSL_free(client);
      SSL_free(server);
      SSL_CTX_free(serverContext);
      auto* verify = dynamic_cast<Lattix::Ssl::SSLVerifyException*>(failure.get());
      return verify == nullptr ? std::string(outcome.client ? "ok" : "failed") : verify->GetProblemText();
   };
   EXPECT_EQ("ok", handshake());
   context->EnableCrlCheck();
   // The same server was accepted a moment ago. What has changed is that a CRL is now demanded,
   // and none was loaded, so the chain fails with OpenSSL's text for a missing CRL.
   EXPECT_NE(std::string::npos, handshake().find(X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_CRL)));
}

// Shows that the default locations are used while a context is being created: they are cleared
// again before the handshake, and the client still verifies the server against the CA.
TEST_F(Context, DefaultVerifyLocationsAreLoadedIntoNewContexts)
{
   Lattix::Ssl::SetVerifyLocations(files_.Pem("ca"), "");
   Ref<SSLContext> context = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
   // The defaults are shared beyond this context, so they are cleared at once; otherwise contexts
   // made by later tests would also trust the CA.
   Lattix::Ssl::SetVerifyLocations("", "");
   SslTest::PlainSettings plain;
   plain.certificateName = "server";
   SSL_CTX* serverContext = SslTest::MakePlainContext(plain, files_.Dir());
   SSL* server = SSL_new(serverContext);
   SSL* client = SSL_new(Native(context.Get()));
   Lattix::Ssl::AttachVerifyRecord(client, "localhost", "", SSL_VERIFY_MODE_CLIENT);
   EXPECT_TRUE(SslTest::RunHandshake(client, server).client);
   Ref<Lattix::Ssl::SSLBindingInfoImpl> binding;
   Lattix::Ssl::TakePeerBinding(client, binding);
   ASSERT_NE(nullptr, binding.Get());
   // Proves that the server was accepted on its chain, which needs the CA from the default file,
   // as the key store here was given no trusted certificates.
   EXPECT_TRUE(binding->IsChainVerified());
   SSL_free(client);
   SSL_free(server);
   SSL_CTX_free(serverContext);
}

// The trusted list of a key store and the default CA file end up in one certificate store, so a
// certificate present in both counts as a duplicate, just as one repeated within the list does.
TEST_F(Context, KeyStoreTrustingWhatTheDefaultCaFileHoldsIsRefused)
{
   OvoTest::TempDir dir;
   std::string caFile = dir.File("castore.pem");
   OvoTest::RunCommand("cat " + files_.Pem("self") + " " + files_.Pem("ca") + " > " + caFile);
   struct Case {
      const char* name;
      std::string trusted;
      bool refused;
   };
   // The CA file holds "self" and then "ca". Trusting either one is refused, so the place in the
   // file does not matter; trusting "client", which the file lacks, gives a context.
   const Case cases[] = {
      {"sameCertificate", files_.Pem("ca"), true},
      {"secondOfTheFile", files_.Pem("self"), true},
      {"other", files_.Pem("client"), false},
   };
   for (const Case& c : cases) {
      Lattix::Ssl::SetVerifyLocations(caFile, "");
      Ref<Lattix::Crypto::KeyStore> store = SslTest::MakeKeyStore("server", {SslTest::ReadCertificate(c.trusted)});
      Ref<SSLContext> slot;
      std::string error = CreationError(store.Get(), slot);
      // Cleared before the checks, so the defaults do not outlast the case whichever way creation
      // went.
      Lattix::Ssl::SetVerifyLocations("", "");
      if (c.refused) {
         EXPECT_EQ(0u, error.find("SSL Exception: ")) << c.name << ": " << error;
         EXPECT_NE(std::string::npos, error.find("cert already in hash table")) << c.name << ": " << error;
         EXPECT_EQ(nullptr, slot.Get()) << c.name;
      } else {
         EXPECT_EQ("", error) << c.name;
         EXPECT_NE(nullptr, slot.Get()) << c.name;
      }
   }
}

// Moving a server socket to another context works only for a TLS one: null is an invalid argument
// and a plain TCP server socket a type mismatch whose text names the expected class. A TLS socket
// simply takes on the new context in place.
TEST_F(Context, OnlyTlsServerSocketsMoveToAnotherContext)
{
   OvoTest::EnlistedPool pool("tlsctx");
   Ref<SSLContext> first = SslTest::MakeContext(SslTest::MakeKeyStore("server").Get());
   Ref<SSLContext> second = SslTest::MakeContext(SslTest::MakeKeyStore("self").Get());
   Ref<Lattix::System::TCPServerSocket> plain = OvoTest::MakeServer();

   EXPECT_THROW(second->UpdateServerSocket(nullptr), Lattix::InvalidArgumentException);
   std::string mismatch;
   try {
      second->UpdateServerSocket(plain.Get());
   } catch (const Lattix::TypeMismatchException& thrown) {
      mismatch = thrown.what();
   }
   EXPECT_EQ(0u, mismatch.find("Type Mismatch: expected: ")) << mismatch;
   EXPECT_NE(std::string::npos, mismatch.find("SSLServerSocketImpl")) << mismatch;

   Ref<Lattix::System::ServerSocket> tls;
   // Wraps the existing plain socket with the first context; the wrapper is what can later be
   // moved to the second.
   first->CreateServerSocket(plain.Get(), tls);
   auto* tlsSocket = dynamic_cast<Lattix::Ssl::SSLServerSocketImpl*>(tls.Get());
   ASSERT_NE(nullptr, tlsSocket);
   // Both sides are brought to SSLContext pointers, so the comparison is about identity of the
   // context object.
   EXPECT_EQ(first.Get(), static_cast<SSLContext*>(tlsSocket->GetContext().Get()));
   second->UpdateServerSocket(tls.Get());
   EXPECT_EQ(second.Get(), static_cast<SSLContext*>(tlsSocket->GetContext().Get()));
   // The TLS wrapper is let go before the plain socket it was made over. The raw pointer tlsSocket
   // holds no reference and must not be used from here on.
   tls = nullptr;
   plain = nullptr;
}

// In the child of a death test: an application with the given "lattix/ssl" settings, then a
// handshake per client version against a server context, for each value of the variable.
// Prints "<variable>:<version>=<negotiated or failed>" per case.
void RunConfiguredHandshakes(const std::string& sslSettings, const std::vector<const char*>& variables)
{
   OvoTest::DeathTestDirectory directory;
   std::string configPath = OvoTest::WriteAppConfig(
      directory.Path(), OvoTest::FileLogSettings(directory.Path()) + "<lattix><ssl>" + sslSettings + "</ssl></lattix>");
   // The configuration file must be complete before this call, and InitSSL follows it, so that the
   // SSL settings are there to be read.
   OvoTest::StartTestApp(configPath);
   Lattix::InitSSL("");
   const SslTest::Certificates& files = SslTest::Certificates::Get();
   const std::pair<const char*, int> versions[] = {{"1.1", TLS1_1_VERSION}, {"1.2", TLS1_2_VERSION}};
   std::string report;
   for (const char* variable : variables) {
      // Unset and empty are different states: without the variable only TLS 1.2 is on, while an
      // empty one gives the whole table. A null entry therefore removes the variable instead of
      // setting it to "".
      if (variable == nullptr) {
         unsetenv(kDisabledVariable);
      } else {
         setenv(kDisabledVariable, variable, 1);
      }
      // Created anew after each change of the variable, since the protocol options are fixed when
      // the context is made; one context kept across the loop would show only the first value.
      Ref<SSLContext> context = SslTest::MakeContext(SslTest::MakeKeyStore("server").Get());
      for (const auto& version : versions) {
         SslTest::PlainSettings plain;
         // Equal bounds pin the client to one version, so each handshake answers for that version
         // alone and cannot fall back to the other.
         plain.minVersion = plain.maxVersion = version.second;
         plain.cipherList = "DEFAULT:@SECLEVEL=0";
         SSL_CTX* clientContext = SslTest::MakePlainContext(plain, files.Dir());
         SSL* client = SSL_new(clientContext);
         SSL* server = SSL_new(Native(context.Get()));
         SslTest::HandshakeOutcome outcome = SslTest::RunHandshake(client, server);
         // On success the cipher is reported instead of a mere "ok", which also shows that the
         // configured cipher list reached the context.
         report += std::string(variable == nullptr ? "unset" : variable) + ":" + version.first + "=" +
                   (outcome.client ? outcome.cipher : "failed") + " ";
         SSL_free(client);
         SSL_free(server);
         SSL_CTX_free(clientContext);
      }
   }
   // Death tests match their pattern against what the child writes to stderr, so the report goes
   // there.
   fprintf(stderr, "report=[%s]\n", report.c_str());
   exit(0);
}

// Naming a protocol in the variable can turn others on: unset, TLS 1.1 fails, but with "TLSv1" the
// list becomes tls1.1 and tls1.2, and TLS 1.1 connects. Naming all three leaves nothing to connect
// with.
TEST(ConfiguredContext, VariableRebuildsTheProtocolList)
{
   // The GCM cipher exists only from TLS 1.2 on, so TLS 1.1 has to settle for the SHA one and the
   // cipher reveals the version. Level 0 is part of the server's list too, as both ends must
   // permit TLS 1.1.
   EXPECT_EXIT(RunConfiguredHandshakes("<cipherList>ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-SHA:@SECLEVEL=0</cipherList>",
                                       {nullptr, "TLSv1", "tlsv1.2", "tlsv1,tlsv1.1,tlsv1.2"}),
               ::testing::ExitedWithCode(0),
               "report=\\[unset:1.1=failed unset:1.2=ECDHE-RSA-AES256-GCM-SHA384 "
               "TLSv1:1.1=ECDHE-RSA-AES128-SHA TLSv1:1.2=ECDHE-RSA-AES256-GCM-SHA384 "
               "tlsv1.2:1.1=ECDHE-RSA-AES128-SHA tlsv1.2:1.2=failed "
               "tlsv1,tlsv1.1,tlsv1.2:1.1=failed tlsv1,tlsv1.1,tlsv1.2:1.2=failed \\]");
}

// The variable names tlsv1.1, which would switch that version off if it counted; the configured
// list keeps it on. The blank and the capitals in the list do no harm.
TEST(ConfiguredContext, ConfiguredListOutranksTheVariable)
{
   EXPECT_EXIT(RunConfiguredHandshakes("<protocols>tls1.1, TLS1.2</protocols>"
                                       "<cipherList>ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-SHA:@SECLEVEL=0</cipherList>",
                                       {"tlsv1.1"}),
               ::testing::ExitedWithCode(0),
               "report=\\[tlsv1.1:1.1=ECDHE-RSA-AES128-SHA tlsv1.1:1.2=ECDHE-RSA-AES256-GCM-SHA384 \\]");
}

TEST(ConfiguredContext, OptionWordReplacesTheProtocolList)
{
   // Only TLS 1.1 on, whatever the list says.
   const std::string word = std::to_string(static_cast<int32_t>(SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                                                 SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3));
   // The word is written as a signed decimal, the form of the 32-bit setting. The list asks for
   // TLS 1.2 and the word forbids it, so the failing 1.2 handshake shows which one wins.
   EXPECT_EXIT(RunConfiguredHandshakes("<protocols>tls1.2</protocols><sslOptions>" + word + "</sslOptions>"
                                       "<cipherList>ECDHE-RSA-AES128-SHA:@SECLEVEL=0</cipherList>",
                                       {nullptr}),
               ::testing::ExitedWithCode(0), "report=\\[unset:1.1=ECDHE-RSA-AES128-SHA unset:1.2=failed \\]");
}

// A cipher list that OpenSSL rejects does not stop the context from being created. The pattern
// accepts any cipher name for TLS 1.2, because the default choice belongs to OpenSSL and may
// differ between its versions.
TEST(ConfiguredContext, RejectedCipherListLeavesOpenSslDefaults)
{
   EXPECT_EXIT(RunConfiguredHandshakes("<cipherList>NO-SUCH-CIPHER</cipherList>", {nullptr}),
               ::testing::ExitedWithCode(0), "report=\\[unset:1.1=failed unset:1.2=[A-Z0-9-]+ \\]");
}

} // namespace

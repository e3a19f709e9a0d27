/*
 * Tests how a key store is put together from a private key, a certificate chain and a list of
 * trusted certificates. Keys and certificates are built from plain strings, and BytesOf turns a
 * stored blob back into a string, so content can be compared apart from object identity. One test
 * covers which combinations of arguments are accepted, the other what the store copies and what a
 * caller can still change afterwards.
 */
#include "lattix/crypto/KeyStoreImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/crypto/BlobImpl.h"
#include "lattix/crypto/CertificateImpl.h"
#include "lattix/crypto/KeyImpl.h"
#include "lattix/main/Exception.h"

namespace {

using Lattix::Ref;
using Lattix::Crypto::Blob;
using Lattix::Crypto::BlobImpl;
using Lattix::Crypto::Certificate;
using Lattix::Crypto::CertificateImpl;
using Lattix::Crypto::CertificateList;
using Lattix::Crypto::KeyStore;
using Lattix::Crypto::PrivateKey;
using Lattix::Crypto::PrivateKeyImpl;

// Nothing here decodes, so any bytes serve as a certificate or key.
Ref<CertificateImpl> MakeCertificate(const std::string& bytes)
{
   return Ref<CertificateImpl>(new CertificateImpl(bytes.data(), static_cast<int32_t>(bytes.size())));
}

std::string BytesOf(const Blob* blob)
{
   // The explicit size matters because a blob is not zero-terminated text.
   return std::string(reinterpret_cast<const char*>(blob->GetData()), blob->GetSize());
}

TEST(KeyStoreTest, KeyAndCertificateComeTogether)
{
   Ref<PrivateKeyImpl> key(new PrivateKeyImpl);
   key->SetData(new BlobImpl("key", 3));
   Ref<Certificate> certificate = MakeCertificate("certificate");
   struct Case {
      const char* name;
      const PrivateKey* key;
      const Certificate* certificate;
      bool valid;
   } cases[] = {
      {"neither", nullptr, nullptr, true},
      {"both", key.Get(), certificate.Get(), true},
      {"key only", key.Get(), nullptr, false},
      {"certificate only", nullptr, certificate.Get(), false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A store that is already in the output shows whether CreateKeyStore assigned it: a refused
      // call must leave this one in place, an accepted call must replace it.
      Ref<KeyStore> previous(new Lattix::Crypto::KeyStoreImpl(nullptr, nullptr, {}));
      Ref<KeyStore> store = previous;
      if (!c.valid) {
         try {
            Lattix::Crypto::CreateKeyStore(c.key, c.certificate, {}, store);
            ADD_FAILURE() << "created";
         } catch (const Lattix::InvalidArgumentException& e) {
            EXPECT_STREQ("Invalid argument", e.what());
         }
         EXPECT_EQ(previous, store);
         // The checks below read the new store, which a refused call has not produced.
         continue;
      }
      Lattix::Crypto::CreateKeyStore(c.key, c.certificate, {}, store);
      EXPECT_NE(previous, store);
      EXPECT_EQ(c.key == nullptr, store->GetPrivateKey() == nullptr);
      EXPECT_EQ(c.certificate == nullptr, store->GetCertificate() == nullptr);
      EXPECT_TRUE(store->GetTrustedCertificates().empty());
   }
}

TEST(KeyStoreTest, CopiesKeyAndChainButSharesTrusted)
{
   Ref<PrivateKeyImpl> key(new PrivateKeyImpl);
   key->SetData(new BlobImpl("secret", 6));
   Ref<CertificateImpl> leaf = MakeCertificate("leaf");
   Ref<CertificateImpl> root = MakeCertificate("root");
   // The chain is leaf then root, and the store has to follow this link when it copies.
   leaf->SetNext(root.Get());
   CertificateList trusted = {MakeCertificate("trusted-1"), MakeCertificate("trusted-2")};

   Ref<KeyStore> store;
   Lattix::Crypto::CreateKeyStore(key.Get(), leaf.Get(), trusted, store);
   // Later changes to the caller's objects must not reach the store.
   leaf->SetNext(nullptr);
   key->SetData(new BlobImpl("other", 5));

   // A different address together with the old bytes proves a copy made at creation, as the
   // caller's key holds "other" by now.
   EXPECT_NE(key.Get(), store->GetPrivateKey());
   EXPECT_EQ("secret", BytesOf(store->GetPrivateKey()->GetBlob()));
   Certificate* copy = store->GetCertificate();
   ASSERT_NE(nullptr, copy);
   EXPECT_NE(leaf.Get(), copy);
   EXPECT_EQ("leaf", BytesOf(copy->GetBlob()));
   ASSERT_NE(nullptr, copy->GetNext());
   EXPECT_EQ("root", BytesOf(copy->GetNext()->GetBlob()));
   // The copied chain ends where the source ended at creation, after two links.
   EXPECT_EQ(nullptr, copy->GetNext()->GetNext());

   CertificateList list = store->GetTrustedCertificates();
   EXPECT_EQ(trusted, list);
   // Emptying the returned list must not empty the one inside the store.
   list.clear();
   EXPECT_EQ(trusted, store->GetTrustedCertificates());
}

} // namespace

#include "lattix/crypto/BlobImpl.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "tests/lattix/crypto/CryptoTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Crypto::Blob;
using Lattix::Crypto::BlobImpl;

std::vector<uint8_t> gReleased;
bool gReleasedZero = false;

void ObserveRelease(const uint8_t* data, int32_t size)
{
   gReleased.assign(data, data + size);
   gReleasedZero = true;
   for (int32_t i = 0; i < size; i++) {
      gReleasedZero = gReleasedZero && data[i] == 0;
   }
}

TEST(BlobTest, KeepsADistinctCopyOfItsSource)
{
   const uint8_t bytes[] = {1, 2, 3, 4, 5};
   Ref<Blob> original(new BlobImpl(bytes, 5));
   struct Case {
      const char* name;
      Ref<Blob> blob;
      const uint8_t* source;
   } cases[] = {
      {"from bytes", original, bytes},
      {"from a blob", Ref<Blob>(new BlobImpl(*original)), original->GetData()},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(5, c.blob->GetSize());
      EXPECT_NE(c.source, c.blob->GetData());
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5),
                std::vector<uint8_t>(c.blob->GetData(), c.blob->GetData() + 5));
   }
}

TEST(BlobTest, WipesItsBytesOnRelease)
{
   const uint8_t secret[] = {0x5A, 0xA5, 0xFF, 0x01, 0x80, 0x7F};
   BlobImpl::SetReleaseObserver(ObserveRelease);
   gReleased.clear();
   gReleasedZero = false;
   {
      Ref<Blob> blob(new BlobImpl(secret, sizeof secret));
   }
   BlobImpl::SetReleaseObserver(nullptr);
   EXPECT_EQ(sizeof secret, gReleased.size());
   EXPECT_TRUE(gReleasedZero);
}

class BlobCertificateTest : public CryptoTest::CryptoFixture {};

TEST_F(BlobCertificateTest, HoldsTheCertificateEncoding)
{
   FILE* file = fopen(CryptoTest::Certificates::Get().ChainFile().c_str(), "r");
   ASSERT_NE(nullptr, file);
   std::string pem;
   char buffer[4096];
   size_t count;
   while ((count = fread(buffer, 1, sizeof buffer, file)) > 0) {
      pem.append(buffer, count);
   }
   fclose(file);
   BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
   X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
   ASSERT_NE(nullptr, certificate);
   Ref<Blob> blob(new BlobImpl(certificate));
   unsigned char* der = nullptr;
   int length = i2d_X509(certificate, &der);
   ASSERT_GT(length, 0);
   EXPECT_EQ(std::vector<uint8_t>(der, der + length),
             std::vector<uint8_t>(blob->GetData(), blob->GetData() + blob->GetSize()));
   OPENSSL_free(der);
   X509_free(certificate);
   BIO_free(bio);
}

TEST_F(BlobCertificateTest, RefusesACertificateOpenSSLCannotEncode)
{
   // A certificate without its mandatory parts has no DER form.
   X509* empty = X509_new();
   ASSERT_NE(nullptr, empty);
   EXPECT_THROW(Ref<Blob>(new BlobImpl(empty)), Lattix::Crypto::CryptoException);
   X509_free(empty);
}

} // namespace

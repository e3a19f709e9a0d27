#include "lattix/crypto/CertificateImpl.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <strings.h>
#include <vector>

#include "lattix/crypto/BlobImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/crypto/KeyImpl.h"
#include "lattix/crypto/OpenSSLSupport.h"
#include "lattix/main/Panic.h"
#include "lib/ssl/SSLDefaults.h"

namespace Lattix {
namespace Crypto {

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

BioHolder NewMemoryBio()
{
   ClearOpenSSLErrors();
   BioHolder bio(BIO_new(BIO_s_mem()));
   if (!bio) {
      throw CryptoException(OpenSSLErrorText());
   }
   return bio;
}

System::DateTime ConvertTime(const ASN1_TIME* time)
{
   BioHolder bio = NewMemoryBio();
   if (ASN1_TIME_print(bio.get(), time) == 0) {
      throw CryptoException(OpenSSLErrorText());
   }
   return ParseCertificateTime(MemoryBioText(bio.get()));
}

std::string PrintName(X509_NAME* name)
{
   BioHolder bio = NewMemoryBio();
   if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) <= 0) {
      throw CryptoException(OpenSSLErrorText());
   }
   return MemoryBioText(bio.get());
}

} // namespace

void CreateCertificate(const void* data, int32_t length, Ref<Certificate>& out)
{
   out = new CertificateImpl(data, length);
}

CertificateImpl::CertificateImpl(const void* data, int32_t length)
{
   LATTIX_ASSERT(data != nullptr && length > 0);
   data_ = new BlobImpl(data, length);
}

CertificateImpl::CertificateImpl(Blob* data) : data_(data)
{
   LATTIX_ASSERT(data != nullptr);
}

CertificateImpl::CertificateImpl(const Certificate& other)
{
   const Blob* blob = other.GetBlob();
   LATTIX_ASSERT(blob != nullptr);
   data_ = new BlobImpl(*blob);
   if (other.GetNext() != nullptr) {
      next_ = new CertificateImpl(*other.GetNext());
   }
}

void CertificateImpl::SetNext(Certificate* next)
{
   next_ = next;
}

std::string CertificateImpl::GetThumbprint() const
{
   return GetThumbprint("sha1");
}

std::string CertificateImpl::GetThumbprint(const std::string& digestName) const
{
   X509Holder certificate = DecodeCertificate(data_.Get());
   char text[192];
   SSL_GetCertificateDigest(certificate.get(), digestName.c_str(), text, sizeof text);
   return text;
}

System::DateTime CertificateImpl::GetNotBefore() const
{
   X509Holder certificate = DecodeCertificate(data_.Get());
   return ConvertTime(X509_get0_notBefore(certificate.get()));
}

System::DateTime CertificateImpl::GetNotAfter() const
{
   X509Holder certificate = DecodeCertificate(data_.Get());
   return ConvertTime(X509_get0_notAfter(certificate.get()));
}

void CertificateImpl::GetPublicKey(Ref<PublicKey>& out) const
{
   X509Holder certificate = DecodeCertificate(data_.Get());
   ClearOpenSSLErrors();
   PKeyHolder key(X509_get_pubkey(certificate.get()));
   if (!key) {
      throw CryptoException(OpenSSLErrorText());
   }
   int length = i2d_PublicKey(key.get(), nullptr);
   if (length < 1) {
      throw CryptoException(OpenSSLErrorText());
   }
   std::vector<unsigned char> bytes(length);
   unsigned char* cursor = bytes.data();
   if (i2d_PublicKey(key.get(), &cursor) != length) {
      throw CryptoException(OpenSSLErrorText());
   }
   CreatePublicKey(bytes.data(), length, out);
}

bool CertificateImpl::Equals(const Certificate* other) const
{
   if (other == nullptr) {
      return false;
   }
   if (other == this) {
      return true;
   }
   X509Holder mine = DecodeCertificate(data_.Get());
   X509Holder theirs = DecodeCertificate(other->GetBlob());
   return X509_cmp(mine.get(), theirs.get()) == 0;
}

std::string CertificateImpl::GetSubjectName() const
{
   X509Holder certificate = DecodeCertificate(data_.Get());
   return PrintName(X509_get_subject_name(certificate.get()));
}

std::string CertificateImpl::GetIssuerName() const
{
   X509Holder certificate = DecodeCertificate(data_.Get());
   return PrintName(X509_get_issuer_name(certificate.get()));
}

System::DateTime ParseCertificateTime(const std::string& text)
{
   char monthName[16] = "";
   char zone[16] = "";
   int day = 0;
   int hour = 0;
   int minute = 0;
   int second = 0;
   int year = 0;
   int fields = sscanf(text.c_str(), "%15s %d %d:%d:%d %d %15s", monthName, &day, &hour, &minute,
                       &second, &year, zone);
   int month = 0;
   for (int i = 0; i < 12; i++) {
      if (strcasecmp(monthName, kMonths[i]) == 0) {
         month = i + 1;
         break;
      }
   }
   if (fields != 7 || month == 0 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
       minute > 59 || second < 0 || second > 59 ||
       static_cast<unsigned>(year) > 9999 || strcasecmp(zone, "GMT") != 0) {
      throw CryptoException("Invalid DateTime.");
   }
   return System::DateTime(year, month, day, hour, minute, 0, second);
}

} // namespace Crypto
} // namespace Lattix

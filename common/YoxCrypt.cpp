#include "common/YoxCrypt.h"

// RSA_* and EVP_PKEY_get1_RSA are the 1.0.2 calls the binding maps.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>

#include "common/YoxLog.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lib/misc/Base64.h"
#include "lib/ssl/SSLDefaults.h"

namespace {

const char kEncryptContext[] =
   "void YoxKey::Encrypt(const std::vector<unsigned char>&, std::vector<unsigned char>&)";
const char kDecryptContext[] =
   "void YoxKey::Decrypt(const std::vector<unsigned char>&, std::vector<unsigned char>&, int, bool)";

// The PKCS #1 v1.5 padding overhead.
const int kPaddingOverhead = 11;
// Three characters per byte of the longest digest (SHA-512).
const size_t kThumbprintBufferSize = 192;

// The problem, then everything OpenSSL queued for this thread.
void LogOpenSslFailure(const char* context, const char* problem)
{
   Lattix::Service::Logger* logger = YoxLog::GetCryptLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_ERROR, "[%1] openssl error: %2", context, problem);
   }
   for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
      char text[256];
      ERR_error_string(code, text);
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_ERROR, "[%1] ERR %2", context,
                                      static_cast<const char*>(text));
      }
   }
}

// A file BIO opened for reading, freed with the holder.
class ReadFileBio {
public:
   explicit ReadFileBio(const std::string& fileName) : bio_(NewFileBio())
   {
      opened_ = bio_ != nullptr &&
                BIO_ctrl(bio_, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ, const_cast<char*>(fileName.c_str())) > 0;
   }
   ~ReadFileBio() { BIO_free(bio_); }
   ReadFileBio(const ReadFileBio&) = delete;
   ReadFileBio& operator=(const ReadFileBio&) = delete;

   // Null when the file did not open: OpenSSL 3's PEM readers crash on a file
   // BIO without its file.
   BIO* Get() const { return opened_ ? bio_ : nullptr; }

private:
   // What an earlier failure left queued must not be read as this read's error.
   static BIO* NewFileBio()
   {
      ERR_clear_error();
      return BIO_new(BIO_s_file());
   }

   BIO* bio_;
   bool opened_;
};

} // namespace

YoxKey::~YoxKey()
{
   EVP_PKEY_free(key_);
}

RSA* YoxKey::TakeRsa() const
{
   RSA* rsa = key_ != nullptr ? EVP_PKEY_get1_RSA(key_) : nullptr;
   if (rsa == nullptr) {
      throw YoxCryptException("no RSA key");
   }
   return rsa;
}

void YoxKey::Encrypt(const std::vector<unsigned char>& plain, std::vector<unsigned char>& out)
{
   RSA* rsa = TakeRsa();
   int size = RSA_size(rsa);
   if (plain.size() > static_cast<size_t>(size - kPaddingOverhead)) {
      RSA_free(rsa);
      throw YoxCryptException("data buffer too large");
   }
   std::vector<unsigned char> buffer(static_cast<size_t>(size));
   ERR_clear_error();
   int length = RawEncrypt(static_cast<int>(plain.size()), plain.data(), buffer.data(), rsa, RSA_PKCS1_PADDING);
   RSA_free(rsa);
   if (length != size) {
      LogOpenSslFailure(kEncryptContext, "error in doEncrypt()");
      LATTIX_ASSERT(length == size);
   }
   out.assign(buffer.rbegin(), buffer.rend());
}

void YoxKey::Decrypt(const std::vector<unsigned char>& cipher, std::vector<unsigned char>& out, int padding,
                     bool reverse)
{
   RSA* rsa = TakeRsa();
   int size = RSA_size(rsa);
   if (cipher.size() != static_cast<size_t>(size)) {
      RSA_free(rsa);
      LogOpenSslFailure(kDecryptContext, "error in CyperTextSize()");
      throw YoxCryptException("key and ciphertext size mismatch (likely the wrong key)");
   }
   std::vector<unsigned char> input(cipher);
   if (reverse) {
      std::reverse(input.begin(), input.end());
   }
   std::vector<unsigned char> buffer(static_cast<size_t>(size));
   ERR_clear_error();
   int length = RawDecrypt(size, input.data(), buffer.data(), rsa, padding);
   RSA_free(rsa);
   if (length <= 0) {
      LogOpenSslFailure(kDecryptContext, "error in doDecrypt()");
      throw YoxCryptException("applying key to encrypted data failed (likely the wrong key)");
   }
   out.assign(buffer.begin(), buffer.begin() + length);
}

YoxCert::YoxCert(const std::string& fileName) : YoxPublicKey(nullptr)
{
   ReadFileBio bio(fileName);
   cert_ = bio.Get() != nullptr ? PEM_read_bio_X509(bio.Get(), nullptr, nullptr, nullptr) : nullptr;
   if (cert_ == nullptr) {
      Lattix::Service::Logger* logger = YoxLog::GetCryptLogger();
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_INFO)) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_INFO, "Failed to read X509 cert; err: %1",
                                      static_cast<uint64_t>(code));
      }
      return;
   }
   key_ = X509_get_pubkey(cert_);
}

YoxCert::~YoxCert()
{
   X509_free(cert_);
}

std::string YoxCert::GetSslThumbprintByName(const char* digestName)
{
   if (cert_ == nullptr) {
      return std::string();
   }
   char thumbprint[kThumbprintBufferSize];
   if (!SSL_GetCertificateDigest(cert_, digestName, thumbprint, sizeof thumbprint)) {
      LogOpenSslFailure("std::string YoxCert::GetSslThumbprintByName(const char*)",
                        "Failed to get certificate digest\n");
      throw YoxCryptException("Failed to get certificate thumbprint");
   }
   return thumbprint;
}

int YoxCert::RawDecrypt(int length, const unsigned char* input, unsigned char* output, RSA* rsa, int padding)
{
   return RSA_public_decrypt(length, input, output, rsa, padding);
}

int YoxCert::RawEncrypt(int length, const unsigned char* input, unsigned char* output, RSA* rsa, int padding)
{
   return RSA_public_encrypt(length, input, output, rsa, padding);
}

YoxPrivateKey::YoxPrivateKey(const std::string& fileName) : YoxKey(nullptr)
{
   ReadFileBio bio(fileName);
   try {
      if (bio.Get() != nullptr) {
         key_ = PEM_read_bio_PrivateKey(bio.Get(), nullptr, nullptr, nullptr);
      }
   } catch (const std::exception&) {
      LogOpenSslFailure("YoxPrivateKey::YoxPrivateKey(const string&)", "error in bio read for private key");
      throw YoxCryptException("YoxPrivateKey init failed");
   }
}

int YoxPrivateKey::RawDecrypt(int length, const unsigned char* input, unsigned char* output, RSA* rsa,
                              int padding)
{
   return RSA_private_decrypt(length, input, output, rsa, padding);
}

int YoxPrivateKey::RawEncrypt(int length, const unsigned char* input, unsigned char* output, RSA* rsa,
                              int padding)
{
   return RSA_private_encrypt(length, input, output, rsa, padding);
}

YoxEncrypterAsym::YoxEncrypterAsym(const std::string& certificateFileName)
   : cert_(new YoxCert(certificateFileName))
{
}

void YoxEncrypterAsym::Encrypt(const std::string& text, std::string& out)
{
   std::vector<unsigned char> plain(text.begin(), text.end());
   std::vector<unsigned char> cipher;
   cert_->Encrypt(plain, cipher);
   std::vector<char> encoded(Base64_EncodedLength(cipher.data(), cipher.size()));
   size_t written = 0;
   bool encodedAll = Base64_Encode(cipher.data(), cipher.size(), encoded.data(), encoded.size(), &written);
   LATTIX_ASSERT(encodedAll);
   out.assign(encoded.data(), written);
}

YoxDecrypterAsym::YoxDecrypterAsym(const std::string& privateKeyFileName)
   : key_(new YoxPrivateKey(privateKeyFileName))
{
}

void YoxDecrypterAsym::Decrypt(const std::string& text, std::vector<unsigned char>& out, bool base64)
{
   std::vector<unsigned char> cipher;
   if (base64) {
      // Room for a text without its "=" padding too.
      cipher.resize(Base64_DecodedLength(text.c_str(), text.size()) + 3);
      size_t decoded = 0;
      if (!Base64_Decode(text.c_str(), cipher.data(), cipher.size(), &decoded)) {
         throw YoxCryptException("ciphertext is not valid base64");
      }
      cipher.resize(decoded);
   } else {
      cipher.assign(text.begin(), text.end());
   }
   key_->Decrypt(cipher, out, RSA_PKCS1_PADDING, true);
   if (out.empty()) {
      throw YoxCryptException("applying private key to encrypted data failed (likely the wrong key)");
   }
}

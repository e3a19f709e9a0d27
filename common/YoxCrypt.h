#pragma once

#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct rsa_st RSA;
typedef struct x509_st X509;

// RSA over OpenSSL: a certificate or private key read from a PEM file, raw
// PKCS #1 v1.5 encryption and decryption, and a base64 encrypter and decrypter
// over them. Ciphertext is kept least significant byte first. Logs to "yoxCrypt".

class YoxCryptException : public Lattix::Exception {
public:
   using Lattix::Exception::Exception;
   LATTIX_EXCEPTION_CLONE_THROW(YoxCryptException)
};

// Owns its key (may be null).
class YoxKey : public Lattix::ObjectImpl {
public:
   // plain may hold at most the modulus length less 11 bytes; out gets the
   // ciphertext in reversed byte order.
   void Encrypt(const std::vector<unsigned char>& plain, std::vector<unsigned char>& out);
   // cipher must be as long as the modulus; reversed first when reverse is set.
   void Decrypt(const std::vector<unsigned char>& cipher, std::vector<unsigned char>& out, int padding,
                bool reverse);

   // No reference added; null when no key was read.
   EVP_PKEY* GetKey() const { return key_; }

protected:
   explicit YoxKey(EVP_PKEY* key) : key_(key) {}
   ~YoxKey() override;

   // Output bytes, or a value <= 0 on failure.
   virtual int RawDecrypt(int length, const unsigned char* input, unsigned char* output, RSA* rsa,
                          int padding) = 0;
   virtual int RawEncrypt(int length, const unsigned char* input, unsigned char* output, RSA* rsa,
                          int padding) = 0;

   EVP_PKEY* key_;

private:
   // The key's RSA key with a reference of the caller's; YoxCryptException without one.
   RSA* TakeRsa() const;
};

class YoxPublicKey : public YoxKey {
protected:
   explicit YoxPublicKey(EVP_PKEY* key) : YoxKey(key) {}
   ~YoxPublicKey() override = default;
};

// A certificate read from a PEM file; the key is its public key. A file
// without a readable certificate leaves both null.
class YoxCert : public YoxPublicKey {
public:
   explicit YoxCert(const std::string& fileName);

   // Upper-case hexadecimal pairs joined by ':' ("sha1" ... "sha512"); empty
   // without a certificate.
   std::string GetSslThumbprintByName(const char* digestName);
   // No reference added.
   X509* GetCertificate() const { return cert_; }

protected:
   ~YoxCert() override;

   int RawDecrypt(int length, const unsigned char* input, unsigned char* output, RSA* rsa, int padding) override;
   int RawEncrypt(int length, const unsigned char* input, unsigned char* output, RSA* rsa, int padding) override;

private:
   X509* cert_ = nullptr;
};

// A private key read from a PEM file; null when the file holds none.
class YoxPrivateKey : public YoxKey {
public:
   explicit YoxPrivateKey(const std::string& fileName);

protected:
   ~YoxPrivateKey() override = default;

   int RawDecrypt(int length, const unsigned char* input, unsigned char* output, RSA* rsa, int padding) override;
   int RawEncrypt(int length, const unsigned char* input, unsigned char* output, RSA* rsa, int padding) override;
};

class YoxEncrypter : public virtual Lattix::Object {
public:
   virtual void Encrypt(const std::string& text, std::string& out) = 0;
};

class YoxDecrypter : public virtual Lattix::Object {
public:
   virtual void Decrypt(const std::string& text, std::vector<unsigned char>& out, bool base64) = 0;
};

// Encrypts with a certificate's public key into base64.
class YoxEncrypterAsym : public Lattix::ObjectImpl, public YoxEncrypter {
public:
   explicit YoxEncrypterAsym(const std::string& certificateFileName);

   void Encrypt(const std::string& text, std::string& out) override;
   // No reference added; never null.
   YoxCert* GetCert() const { return cert_.Get(); }

protected:
   ~YoxEncrypterAsym() override = default;

private:
   Lattix::Ref<YoxCert> cert_;
};

// Decrypts what YoxEncrypterAsym made, with the matching private key. Text that
// is not base64 when base64 is set throws YoxCryptException.
class YoxDecrypterAsym : public Lattix::ObjectImpl, public YoxDecrypter {
public:
   explicit YoxDecrypterAsym(const std::string& privateKeyFileName);

   void Decrypt(const std::string& text, std::vector<unsigned char>& out, bool base64) override;
   // No reference added; never null.
   YoxPrivateKey* GetPrivateKey() const { return key_.Get(); }

protected:
   ~YoxDecrypterAsym() override = default;

private:
   Lattix::Ref<YoxPrivateKey> key_;
};

#include "lattix/crypto/BlobImpl.h"

#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "lattix/main/Exception.h"
#include "lattix/crypto/OpenSSLSupport.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace Crypto {

namespace {

std::atomic<BlobImpl::ReleaseObserver> gReleaseObserver{nullptr};

} // namespace

BlobImpl::BlobImpl(const Blob& other)
{
   Allocate(other.GetSize());
   if (size_ > 0) {
      memcpy(data_, other.GetData(), size_);
   }
}

BlobImpl::BlobImpl(const void* data, int32_t size)
{
   Allocate(size);
   if (size_ > 0) {
      memcpy(data_, data, size_);
   }
}

BlobImpl::BlobImpl(X509* certificate)
{
   ClearOpenSSLErrors();
   int length = i2d_X509_AUX(certificate, nullptr);
   // A failed encoding reports a negative length, which must not become an allocation size.
   if (length < 1) {
      throw CryptoException(OpenSSLErrorText());
   }
   std::unique_ptr<uint8_t[]> bytes(new uint8_t[length]);
   unsigned char* out = bytes.get();
   if (i2d_X509_AUX(certificate, &out) != length) {
      throw CryptoException(OpenSSLErrorText());
   }
   data_ = bytes.release();
   size_ = length;
}

BlobImpl::~BlobImpl()
{
   if (data_ != nullptr) {
      explicit_bzero(data_, size_);
      ReleaseObserver observer = gReleaseObserver.load();
      if (observer != nullptr) {
         observer(data_, size_);
      }
      delete[] data_;
   }
   data_ = nullptr;
   size_ = 0;
}

void BlobImpl::SetReleaseObserver(ReleaseObserver observer)
{
   gReleaseObserver.store(observer);
}

void BlobImpl::Allocate(int32_t size)
{
   LATTIX_ASSERT(size >= 0);
   data_ = new uint8_t[size];
   size_ = size;
}

} // namespace Crypto
} // namespace Lattix

#pragma once

#include <cstdint>

#include "lattix/crypto/Blob.h"

typedef struct x509_st X509;

namespace Lattix {
namespace Crypto {

class BlobImpl : public ObjectImpl, public Blob {
public:
   explicit BlobImpl(const Blob& other);
   BlobImpl(const void* data, int32_t size);
   // The certificate's DER encoding with OpenSSL's auxiliary trust data; CryptoException when
   // OpenSSL cannot encode it.
   explicit BlobImpl(X509* certificate);

   const uint8_t* GetData() const override { return data_; }
   int32_t GetSize() const override { return size_; }

   // Test seam: sees the array after the wipe and before it is freed (null: nobody).
   using ReleaseObserver = void (*)(const uint8_t* data, int32_t size);
   static void SetReleaseObserver(ReleaseObserver observer);

protected:
   ~BlobImpl() override;

private:
   void Allocate(int32_t size);

   uint8_t* data_ = nullptr;
   int32_t size_ = 0;
};

} // namespace Crypto
} // namespace Lattix

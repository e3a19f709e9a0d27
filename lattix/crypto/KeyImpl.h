#pragma once

#include <string>

#include "lattix/crypto/PrivateKey.h"
#include "lattix/crypto/PublicKey.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Crypto {

class PrivateKeyImpl : public ObjectImpl, public PrivateKey {
public:
   // Without data: the key-file reader fills it before anybody else sees it.
   PrivateKeyImpl() = default;
   // Copies the other key's bytes.
   explicit PrivateKeyImpl(const PrivateKey& other);

   Blob* GetBlob() const override { return data_.Get(); }
   void SetData(Blob* data) { data_ = data; }

private:
   Ref<Blob> data_;
};

class PublicKeyImpl : public ObjectImpl, public PublicKey {
public:
   explicit PublicKeyImpl(Blob* data) : data_(data) {}

   Blob* GetBlob() const override { return data_.Get(); }
   std::string GetText() const override { return text_; }

private:
   Ref<Blob> data_;
   std::string text_;
};

} // namespace Crypto
} // namespace Lattix

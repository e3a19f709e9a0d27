/*
 * Shared support for the XML security tests: it opens the test keys, prepares the process for
 * cryptography, and turns XML text into trees and back. A test derives its fixture from
 * XmlSecurityFixture, parses a document, finds elements by local name and compares serialised or
 * canonical text. Keys hands out new key objects made from files that the tests share, so nothing
 * here writes to that directory.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lattix/crypto/BlobImpl.h"
#include "lattix/crypto/CertificateReadWrite.h"
#include "lattix/crypto/KeyImpl.h"
#include "lattix/crypto/PrivateKey.h"
#include "lattix/crypto/PublicKey.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/XmlNode.h"
#include "lattix/main/XmlParser.h"
#include "lattix/xml/security/CanonicalizerInt.h"
#include "lattix/xml/security/NodeFilter.h"
#include "lattix/xml/security/NodeIterator.h"
#include "lib/ssl/SSLBinding.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestKeys.h"

// The run's keys (tests/support/TestKeys.h): two RSA 2048 key pairs, their public halves as
// PKCS#1 DER and PEM, a self-signed certificate over the first, and an EC (P-256) key in PEM and
// as PKCS#8 DER. Shared by every case: never write beside them.

namespace XmlSecurityTest {

class Keys {
public:
   static const Keys& Get()
   {
      // Built on the first call and kept until the program ends. The private constructor makes
      // this the usual way to reach the keys.
      static Keys keys;
      return keys;
   }

   // The index is 0 or 1 and becomes part of the file name: RsaKeyFile(1) gives rsa1.pem in the
   // key directory.
   std::string RsaKeyFile(int index) const { return File("rsa" + std::to_string(index) + ".pem"); }
   std::string RsaPublicPemFile(int index) const
   {
      return File("rsa" + std::to_string(index) + "-public.pem");
   }
   // The certificate belongs to key pair 0, so it goes with RsaPrivateKey(0) and not with key 1.
   std::string RsaCertificateFile() const { return File("rsa0-cert.pem"); }
   std::string EcKeyFile() const { return File("ec.pem"); }
   std::string EcPkcs8File() const { return File("ec.p8"); }
   const std::string& Dir() const { return dir_; }

   Lattix::Ref<Lattix::Crypto::PrivateKey> RsaPrivateKey(int index) const
   {
      Lattix::Ref<Lattix::Crypto::PrivateKey> key;
      Lattix::Crypto::CreatePrivateKey(RsaKeyFile(index), "", key);
      return key;
   }
   Lattix::Ref<Lattix::Crypto::PublicKey> RsaPublicKey(int index) const
   {
      // The DER bytes are binary and may contain zeros, so the size is passed along and not found
      // from a terminator.
      std::string der = OvoTest::TempDir::Read(File("rsa" + std::to_string(index) + ".der"));
      Lattix::Ref<Lattix::Crypto::PublicKey> key;
      Lattix::Crypto::CreatePublicKey(der.data(), static_cast<int32_t>(der.size()), key);
      return key;
   }
   Lattix::Ref<Lattix::Crypto::PrivateKey> EcPrivateKey() const
   {
      Lattix::Ref<Lattix::Crypto::PrivateKey> key;
      Lattix::Crypto::CreatePrivateKey(EcKeyFile(), "", key);
      return key;
   }
   // The EC key's bytes as PKCS#8, which names its algorithm itself.
   Lattix::Ref<Lattix::Crypto::PrivateKey> EcPkcs8PrivateKey() const
   {
      std::string der = OvoTest::TempDir::Read(EcPkcs8File());
      // The implementation class is used directly to give the key raw bytes, where the other
      // private keys here are loaded from a file path.
      Lattix::Ref<Lattix::Crypto::PrivateKeyImpl> key(new Lattix::Crypto::PrivateKeyImpl());
      Lattix::Ref<Lattix::Crypto::Blob> blob(
         new Lattix::Crypto::BlobImpl(der.data(), static_cast<int32_t>(der.size())));
      key->SetData(blob.Get());
      return Lattix::Ref<Lattix::Crypto::PrivateKey>(key);
   }

private:
   Keys() : dir_(OvoTest::TestKeyDir() + "/xml") {}

   std::string File(const std::string& name) const { return dir_ + "/" + name; }

   std::string dir_;
};

// Binds OpenSSL and completes static initialisation (the signature's logger needs it).
class XmlSecurityFixture : public ::testing::Test {
protected:
   // GoogleTest runs this once before the first test of each suite that inherits it. With several
   // such suites in one program both calls are repeated, so they have to tolerate that.
   static void SetUpTestSuite()
   {
      SSLLoadSharedLibraries(nullptr);
      Lattix::SetStaticInitCompleted();
   }
};

inline Lattix::Ref<Lattix::Xml::Document> Parse(const std::string& text)
{
   Lattix::Ref<Lattix::Xml::XMLHandler> handler;
   Lattix::Xml::CreateXMLDocHandler(handler);
   Lattix::Ref<Lattix::Xml::XMLParser> parser;
   Lattix::Xml::CreateXMLParser(handler.Get(), parser);
   Lattix::Ref<Lattix::Xml::Document> document;
   parser->Parse(text, document);
   return document;
}

// The apex is the node where the canonical output begins. The default filter lets every node
// through; pass another to leave parts out.
inline std::string Canonicalize(Lattix::Xml::Security::CanonicalizerInt& canonicalizer,
                                Lattix::Xml::Node* apex,
                                std::shared_ptr<Lattix::Xml::Security::NodeFilter> filter =
                                   std::make_shared<Lattix::Xml::Security::AcceptAllNodesFilter>())
{
   Lattix::Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   canonicalizer.Canonicalize(Lattix::Xml::Security::NodeIterator(apex, filter), writer.Get());
   return writer->GetString();
}

// The first element with the local name, depth first in document order.
inline Lattix::Xml::ElementNode* FindElement(Lattix::Xml::Node* node, const std::string& name)
{
   // The starting node itself is never compared: searching from Envelope for "Envelope" gives
   // null. The node must not be null, as it is used at once.
   for (Lattix::Xml::Node* child = node->GetFirstChild(); child != nullptr;
        child = child->GetNextSibling()) {
      auto* element = dynamic_cast<Lattix::Xml::ElementNode*>(child);
      if (element == nullptr) {
         continue;
      }
      // An element is tested before its descendants, so an outer match wins over one nested inside
      // it. Prefixes are ignored, so "Body" finds soap:Body.
      if (element->GetName() == name) {
         return element;
      }
      if (Lattix::Xml::ElementNode* found = FindElement(element, name)) {
         return found;
      }
   }
   // Callers mostly use the result without a check, so a misspelt name ends in a null dereference.
   // The pointer that is returned owns nothing and is valid only while the tree lives.
   return nullptr;
}

inline std::string Serialize(Lattix::Xml::Node* node)
{
   Lattix::Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   // Writes the tree as it stands, without canonicalising: an element with no children comes out
   // as a single self-closing tag, where Canonicalize gives a start and an end tag.
   node->Write(writer.Get());
   return writer->GetString();
}

inline std::vector<uint8_t> Bytes(const std::string& text)
{
   // Copies by length, so embedded zero bytes are kept and an empty string gives an empty vector.
   return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace XmlSecurityTest

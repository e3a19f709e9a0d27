#include "lattix/crypto/CertificateReadWriteImpl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lattix/crypto/BlobImpl.h"
#include "lattix/crypto/CertificateImpl.h"
#include "lattix/crypto/KeyImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Reader.h"
#include "tests/lattix/crypto/CryptoTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::Crypto::Blob;
using Lattix::Crypto::BlobImpl;
using Lattix::Crypto::Certificate;
using Lattix::Crypto::CertificateImpl;
using Lattix::Crypto::CertificateReadWrite;
using Lattix::Crypto::CryptoException;

std::string Int32Bytes(int32_t value)
{
   return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string Record(const std::string& name, const std::string& data)
{
   std::string field(256, '\0');
   memcpy(&field[0], name.data(), name.size());
   return field + Int32Bytes(static_cast<int32_t>(data.size())) + data;
}

std::string ChainData(const std::vector<std::string>& ders)
{
   std::string entries;
   for (const std::string& der : ders) {
      entries += Int32Bytes(static_cast<int32_t>(der.size())) + der;
   }
   return Int32Bytes(static_cast<int32_t>(entries.size())) + entries;
}

std::string BytesOf(const Blob* blob)
{
   return std::string(reinterpret_cast<const char*>(blob->GetData()), blob->GetSize());
}

std::vector<std::string> ChainBytes(const Certificate* certificate)
{
   std::vector<std::string> chain;
   for (; certificate != nullptr; certificate = certificate->GetNext()) {
      chain.push_back(BytesOf(certificate->GetBlob()));
   }
   return chain;
}

// Hands its text out in pieces, with an empty read now and then.
class PieceReader : public Lattix::ObjectImpl, public Lattix::Reader {
public:
   explicit PieceReader(std::string text) : text_(std::move(text)) {}

   int32_t Read(void* destination, int32_t length) override
   {
      if (offset_ == text_.size()) {
         return -1;
      }
      if (++calls_ % 3 == 0) {
         return 0;
      }
      size_t count = std::min<size_t>({static_cast<size_t>(length), 777, text_.size() - offset_});
      memcpy(destination, text_.data() + offset_, count);
      offset_ += count;
      return static_cast<int32_t>(count);
   }
   void Close() override {}

private:
   std::string text_;
   size_t offset_ = 0;
   int calls_ = 0;
};

class CertificateFileTest : public CryptoTest::CryptoFixture {
protected:
   // Made on first use: the key-store cases need no real certificate.
   static const CryptoTest::Certificates& Files() { return CryptoTest::Certificates::Get(); }
   OvoTest::TempDir dir_;
};

TEST_F(CertificateFileTest, PemChainKeepsFileOrder)
{
   Ref<Certificate> chain;
   Lattix::Crypto::ReadCertificateFile(Files().ChainFile(), "", chain);
   std::vector<std::string> names;
   for (const Certificate* link = chain.Get(); link != nullptr; link = link->GetNext()) {
      names.push_back(link->GetSubjectName());
   }
   EXPECT_EQ((std::vector<std::string>{"CN=leaf", "CN=middle", "CN=root"}), names);
}

TEST_F(CertificateFileTest, PemFileFailures)
{
   std::string missing = dir_.File("missing.pem");
   std::string notPem = dir_.Write("junk.pem", "no certificate here\n");
   struct Case {
      std::string path;
      std::string suffix;
   } cases[] = {
      {missing, ":unable to load " + missing},
      {notPem, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      Ref<Certificate> previous = new CertificateImpl("x", 1);
      Ref<Certificate> slot = previous;
      try {
         Lattix::Crypto::ReadCertificateFile(c.path, "", slot);
         ADD_FAILURE() << "read";
      } catch (const CryptoException& e) {
         std::string message = e.what();
         EXPECT_EQ(0, message.rfind("Crypto Exception: error:", 0)) << message;
         EXPECT_GE(message.size(), c.suffix.size());
         EXPECT_EQ(c.suffix, message.substr(message.size() - c.suffix.size())) << message;
      }
      EXPECT_EQ(previous, slot);
   }
}

TEST_F(CertificateFileTest, PrivateKeyIsThePkcs1Encoding)
{
   std::string der = dir_.File("key.der");
   CryptoTest::Run("openssl rsa -in " + Files().KeyFile() + " -traditional -outform DER -out " +
                   der + " 2>/dev/null");
   Ref<Lattix::Crypto::PrivateKey> key;
   Lattix::Crypto::CreatePrivateKey(Files().KeyFile(), "", key);
   ASSERT_TRUE(key);
   EXPECT_EQ(OvoTest::TempDir::Read(der), BytesOf(key->GetBlob()));

   std::vector<uint8_t> released;
   static std::vector<uint8_t>* sink;
   sink = &released;
   BlobImpl::SetReleaseObserver([](const uint8_t* data, int32_t size) {
      sink->assign(data, data + size);
   });
   int32_t size = key->GetBlob()->GetSize();
   key = nullptr;
   BlobImpl::SetReleaseObserver(nullptr);
   EXPECT_EQ(std::vector<uint8_t>(size, 0), released);
}

TEST_F(CertificateFileTest, PrivateKeyFileMissingLeavesTheSlot)
{
   Ref<Lattix::Crypto::PrivateKey> previous(new Lattix::Crypto::PrivateKeyImpl);
   Ref<Lattix::Crypto::PrivateKey> slot = previous;
   try {
      Lattix::Crypto::CreatePrivateKey(dir_.File("missing.pem"), "", slot);
      ADD_FAILURE() << "read";
   } catch (const CryptoException& e) {
      std::string message = e.what();
      EXPECT_EQ(": unable to load BIO", message.substr(message.size() - 20)) << message;
   }
   EXPECT_EQ(previous, slot);
}

// The message of a failed read, and whether the thread's error queue was left empty.
struct Outcome {
   std::string message;
   bool queueEmpty = false;
};

Outcome FailOnNewThread(const std::function<void()>& before, const std::function<void()>& read)
{
   Outcome outcome;
   std::thread([&] {
      if (before) {
         before();
      }
      try {
         read();
         outcome.message = "no exception";
      } catch (const std::exception& e) {
         outcome.message = e.what();
      }
      outcome.queueEmpty = ERR_peek_error() == 0;
   }).join();
   return outcome;
}

TEST_F(CertificateFileTest, LaterFailureOnTheThreadReportsItsOwnCause)
{
   std::string encrypted = dir_.File("encrypted.key");
   CryptoTest::Run("openssl pkey -in " + Files().KeyFile() + " -aes256 -passout pass:right -out " + encrypted +
                   " 2>/dev/null");
   std::string missing = dir_.File("missing.pem");
   std::string junk = dir_.Write("junk.pem", "no certificate here\n");
   auto readKey = [](const std::string& path) {
      Ref<Lattix::Crypto::PrivateKey> key;
      Lattix::Crypto::CreatePrivateKey(path, "", key);
   };
   auto readCertificate = [](const std::string& path) {
      Ref<Certificate> certificate;
      Lattix::Crypto::ReadCertificateFile(path, "", certificate);
   };
   auto readEncrypted = [&] {
      Ref<Lattix::Crypto::PrivateKey> key;
      Lattix::Crypto::CreatePrivateKey(encrypted, "wrong", key);
   };
   // A wrong pass phrase mostly shows as a bad padding ("bad decrypt"), but about once in 256 the
   // padding passes and the decoder fails on the garbage. The file fixes which, so every read of
   // it must report the same cause.
   Outcome first = FailOnNewThread(nullptr, readEncrypted);
   EXPECT_EQ(0u, first.message.rfind("Crypto Exception: error:", 0)) << first.message;
   EXPECT_TRUE(first.queueEmpty);
   auto wrongPassPhrase = [&] {
      try {
         readEncrypted();
         ADD_FAILURE() << "wrong pass phrase accepted";
      } catch (const CryptoException& e) {
         EXPECT_EQ(first.message, e.what());
      }
   };
   struct Case {
      const char* name;
      std::function<void()> read;
   } cases[] = {
      {"key file missing", [&] { readKey(missing); }},
      {"key file not PEM", [&] { readKey(junk); }},
      {"certificate file missing", [&] { readCertificate(missing); }},
      {"certificate file not PEM", [&] { readCertificate(junk); }},
      {"certificate bytes not DER", [&] { CertificateImpl("xyz", 3).GetNotAfter(); }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Outcome alone = FailOnNewThread(nullptr, c.read);
      Outcome after = FailOnNewThread(wrongPassPhrase, c.read);
      EXPECT_EQ(0u, alone.message.rfind("Crypto Exception: error:", 0)) << alone.message;
      EXPECT_EQ(alone.message, after.message);
      EXPECT_TRUE(alone.queueEmpty);
      EXPECT_TRUE(after.queueEmpty);
   }
}

TEST_F(CertificateFileTest, PemStreamIsCutAt20480Bytes)
{
   std::string pem = OvoTest::TempDir::Read(Files().ForeverFile());
   ASSERT_FALSE(pem.empty());
   struct Case {
      const char* name;
      size_t padding;
      bool found;
   } cases[] = {
      {"block well inside", 1000, true},
      {"block ends at the limit", 20480 - pem.size(), true},
      {"end line cut off", 20480 + 30 - pem.size(), false},
      {"block starts beyond", 25000, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string text = std::string(c.padding, '#') + pem;
      text.resize(30000, '#');
      Ref<PieceReader> reader(new PieceReader(text));
      Ref<Certificate> certificate;
      if (c.found) {
         Lattix::Crypto::ReadPemCertificate(*reader, certificate);
         ASSERT_TRUE(certificate);
         EXPECT_EQ("CN=forever", certificate->GetSubjectName());
      } else {
         try {
            Lattix::Crypto::ReadPemCertificate(*reader, certificate);
            ADD_FAILURE() << "found";
         } catch (const Lattix::InvalidArgumentException& e) {
            EXPECT_STREQ("Wrong X.509 Certificate format", e.what());
         }
      }
   }
}

TEST_F(CertificateFileTest, KeystoreRecordLayout)
{
   // The writer copies blob bytes without decoding them.
   std::string first(900, 'a');
   std::string second(1100, 'b');
   Ref<CertificateImpl> chain(new CertificateImpl(first.data(), 900));
   chain->SetNext(new CertificateImpl(second.data(), 1100));
   std::string path = dir_.Write("store", "");
   Ref<CertificateReadWrite> keystore;
   Lattix::Crypto::CreateCertificateReadWrite(Lattix::Crypto::CERTIFICATE_FORMAT_KEYSTORE,
                                              keystore);
   ASSERT_TRUE(keystore);
   keystore->Write(path, "ignored", chain.Get());

   std::string expected = Record("--BEGIN CERTIFICATE--", ChainData({first, second}));
   std::string written = OvoTest::TempDir::Read(path);
   EXPECT_EQ(expected, written);
   ASSERT_EQ(256 + 4 + 2012u, written.size());
   EXPECT_EQ(Int32Bytes(2012), written.substr(256, 4));
   EXPECT_EQ(Int32Bytes(2008), written.substr(260, 4));

   Ref<Certificate> read;
   keystore->Read(path, "", read);
   EXPECT_EQ((std::vector<std::string>{first, second}), ChainBytes(read.Get()));
}

TEST_F(CertificateFileTest, KeystoreWriteKeepsOtherRecordsAndReplacesItsOwn)
{
   std::string path = dir_.Write("store", Record("alpha", "one") + Record("beta", "") +
                                              Record("--BEGIN CERTIFICATE--", ChainData({"old"})) +
                                              Record("gamma", "three"));
   chmod(path.c_str(), 0640);
   Ref<CertificateReadWrite> keystore(new Lattix::Crypto::CertificateReadWriteKeystoreImpl);
   Ref<Certificate> chain(new CertificateImpl("new", 3));
   keystore->Write(path, "", chain.Get());
   std::string expected = Record("alpha", "one") + Record("beta", "") + Record("gamma", "three") +
                          Record("--BEGIN CERTIFICATE--", ChainData({"new"}));
   EXPECT_EQ(expected, OvoTest::TempDir::Read(path));

   // Replaced whole: nothing left beside it, and the store keeps its permissions.
   std::vector<std::string> entries;
   for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
      entries.push_back(entry.path().filename().string());
   }
   EXPECT_EQ(std::vector<std::string>{"store"}, entries);
   struct stat status;
   ASSERT_EQ(0, stat(path.c_str(), &status));
   EXPECT_EQ(0640u, status.st_mode & 07777);
}

TEST_F(CertificateFileTest, KeystoreWriteFailureLeavesTheStore)
{
   std::string cut = Record("alpha", "one").substr(0, 200);
   std::string path = dir_.Write("store", cut);
   Ref<CertificateReadWrite> keystore(new Lattix::Crypto::CertificateReadWriteKeystoreImpl);
   Ref<Certificate> chain(new CertificateImpl("new", 3));
   EXPECT_THROW(keystore->Write(path, "", chain.Get()), Lattix::FileFormatException);
   EXPECT_EQ(cut, OvoTest::TempDir::Read(path));
   EXPECT_THROW(keystore->Write(dir_.File("missing"), "", chain.Get()), Lattix::Exception);
   EXPECT_FALSE(std::filesystem::exists(dir_.File("missing")));
   try {
      keystore->Write(dir_.Path(), "", chain.Get());
      ADD_FAILURE() << "wrote over a directory";
   } catch (const Lattix::InvalidArgumentException& e) {
      EXPECT_STREQ("Invalid argument", e.what());
   }
}

TEST_F(CertificateFileTest, KeystoreReadRefusesMalformedFiles)
{
   const std::string name = "--BEGIN CERTIFICATE--";
   std::string good = Record(name, ChainData({"abc"}));
   std::string header = good.substr(0, 256);
   enum Expect { FORMAT, ARGUMENT };
   struct Case {
      const char* name;
      std::string contents;
      Expect expect;
   } cases[] = {
      {"empty file", "", FORMAT},
      {"no certificate record", Record("other", "data"), FORMAT},
      {"name without NUL", name + std::string(256 - name.size(), 'x') + good.substr(256), FORMAT},
      {"header cut short", good.substr(0, 100), FORMAT},
      {"data cut short", good.substr(0, good.size() - 1), FORMAT},
      {"negative record length", header + Int32Bytes(-4) + ChainData({"abc"}), FORMAT},
      {"record length beyond the file", header + Int32Bytes(0x7FFFFFFF) + ChainData({"abc"}), FORMAT},
      {"data shorter than its total", Record(name, "ab"), ARGUMENT},
      {"total beyond the data", Record(name, Int32Bytes(100) + Int32Bytes(3) + "abc"), ARGUMENT},
      {"negative total", Record(name, Int32Bytes(-100) + Int32Bytes(3) + "abc"), ARGUMENT},
      {"entry beyond the data", Record(name, Int32Bytes(7) + Int32Bytes(4) + "abc"), ARGUMENT},
      {"negative entry", Record(name, Int32Bytes(7) + Int32Bytes(-1) + "abc"), ARGUMENT},
      {"empty entry", Record(name, Int32Bytes(4) + Int32Bytes(0)), ARGUMENT},
      {"entry length cut", Record(name, Int32Bytes(2) + "ab"), ARGUMENT},
   };
   Ref<CertificateReadWrite> keystore(new Lattix::Crypto::CertificateReadWriteKeystoreImpl);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = dir_.Write("store", c.contents);
      Ref<Certificate> previous(new CertificateImpl("x", 1));
      Ref<Certificate> slot = previous;
      try {
         keystore->Read(path, "", slot);
         ADD_FAILURE() << "read";
      } catch (const Lattix::FileFormatException& e) {
         EXPECT_EQ(FORMAT, c.expect);
         EXPECT_STREQ("File Format Exception", e.what());
      } catch (const Lattix::InvalidArgumentException& e) {
         EXPECT_EQ(ARGUMENT, c.expect);
         EXPECT_STREQ("Invalid argument", e.what());
      }
      EXPECT_EQ(previous, slot);
   }
}

TEST_F(CertificateFileTest, KeystoreRoundTripOfRealChain)
{
   Ref<Certificate> chain;
   Lattix::Crypto::ReadCertificateFile(Files().ChainFile(), "", chain);
   std::string path = dir_.Write("store", Record("other", "kept"));
   Ref<CertificateReadWrite> keystore(new Lattix::Crypto::CertificateReadWriteKeystoreImpl);
   keystore->Write(path, "", chain.Get());
   Ref<Certificate> read;
   keystore->Read(path, "", read);
   EXPECT_EQ(ChainBytes(chain.Get()), ChainBytes(read.Get()));
   EXPECT_TRUE(read->Equals(chain.Get()));
}

TEST_F(CertificateFileTest, PemTextWithoutCertificate)
{
   Ref<Certificate> slot;
   const char text[] = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
   EXPECT_THROW(Lattix::Crypto::CreateCertificateFromPem(text, sizeof text - 1, slot),
                Lattix::InvalidArgumentException);
   EXPECT_FALSE(slot);
}

TEST(CertificateReadWriteTest, UnknownFormatLeavesTheSlot)
{
   Ref<CertificateReadWrite> previous(new Lattix::Crypto::CertificateReadWritePEMFileImpl);
   for (int format : {-1, 4, 99}) {
      Ref<CertificateReadWrite> slot = previous;
      Lattix::Crypto::CreateCertificateReadWrite(format, slot);
      EXPECT_EQ(previous, slot) << format;
   }
}

TEST(CertificateReadWriteDeathTest, UnimplementedOperationsEndTheProcess)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   Ref<CertificateReadWrite> slot;
   OVO_EXPECT_PANIC(Lattix::Crypto::CreateCertificateReadWrite(2, slot),
                    "NOT_IMPLEMENTED lattix/crypto/CertificateReadWriteImpl\\.cpp:");
   Lattix::Crypto::CreateCertificateReadWrite(Lattix::Crypto::CERTIFICATE_FORMAT_DER, slot);
   Ref<Certificate> out;
   OVO_EXPECT_PANIC(slot->Read("/nonexistent", "", out),
                    "NOT_IMPLEMENTED lattix/crypto/CertificateReadWriteImpl\\.cpp:");
   Lattix::Crypto::CreateCertificateReadWrite(Lattix::Crypto::CERTIFICATE_FORMAT_PEM, slot);
   OVO_EXPECT_PANIC(slot->Write("/nonexistent", "", nullptr),
                    "NOT_IMPLEMENTED lattix/crypto/CertificateReadWriteImpl\\.cpp:");
}

} // namespace

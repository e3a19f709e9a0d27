/*
 * Checks that eight threads asking for the shared parser pool at the same time all get the same
 * pool, and that a parser leased from it can parse a small document.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lattix/main/XmlParser.h"
#include "plexo/rpc/Deserializer.h"

namespace {

TEST(SharedXmlParserPoolTest, ConcurrentFirstCallsShareOnePoolThatParses)
{
   const int threads = 8;
   std::vector<Lattix::Xml::XMLParserPool*> seen(threads, nullptr);
   std::vector<std::thread> workers;
   for (int i = 0; i < threads; ++i) {
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed.
      workers.emplace_back([&seen, i] { seen[i] = Plexo::GetSharedXmlParserPool().Get(); });
   }
   for (std::thread& worker : workers) {
      worker.join();
   }
   Lattix::Ref<Lattix::Xml::XMLParserPool> pool = Plexo::GetSharedXmlParserPool();
   for (Lattix::Xml::XMLParserPool* each : seen) {
      EXPECT_EQ(pool.Get(), each);
   }

   Lattix::Ref<Lattix::Xml::XMLParserPool::ParserLease> lease;
   pool->GetParser(lease);
   Lattix::Ref<Lattix::Xml::Document> document;
   lease->GetParser()->Parse(std::string("<a><b>x</b></a>"), document);
   ASSERT_NE(nullptr, document.Get());
}

} // namespace

// Feeds arbitrary bytes to the XML parser (with and without limits) and to the
// configuration reader, and checks that what the configuration writes reads
// back as a stable text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/XmlParser.h"
#include "tests/fuzz/FuzzReach.h"

namespace {

using namespace Lattix;

Xml::XMLParser* Parser()
{
   static Ref<Xml::XMLParser> parser = [] {
      Ref<Xml::XMLHandler> handler;
      Xml::CreateXMLDocHandler(handler);
      Ref<Xml::XMLParser> created;
      Xml::CreateXMLParser(handler.Get(), created);
      return created;
   }();
   return parser.Get();
}

void ParseDocument(const std::string& text, bool enforceLimits)
{
   Ref<Xml::Document> document;
   try {
      Parser()->Parse(text, enforceLimits, document);
   } catch (const Xml::XMLParseException&) {
      return;
   }
   if (!document || document->GetRootElement() == nullptr) {
      abort();
   }
}

// Loads the text as a configuration and saves it back; false when the text is
// not a configuration.
bool LoadAndSave(const std::string& input, std::string& saved)
{
   std::string text = input;
   Ref<Service::Config> config;
   Service::CreateXmlConfigFromString(text, config, true);
   try {
      config->Load();
   } catch (const Exception&) {
      return false;
   }
   config->Save();
   saved = text;
   return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"Lattix::Xml::XMLParser::Parse"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   const std::string input(reinterpret_cast<const char*>(data), size);
   ParseDocument(input, true);
   ParseDocument(input, false);

   std::string first;
   if (!LoadAndSave(input, first)) {
      return 0;
   }
   // What the writer produces must always be well-formed XML.
   Ref<Xml::Document> document;
   try {
      Parser()->Parse(first, document);
   } catch (const Xml::XMLParseException&) {
      abort();
   }
   // Tabs and line feeds in "id" values are normalised by the parser, so one
   // round may change the text (or merge two ids); after that it is stable.
   std::string second;
   if (!LoadAndSave(first, second)) {
      return 0;
   }
   std::string third;
   if (!LoadAndSave(second, third) || third != second) {
      abort();
   }
   return 0;
}

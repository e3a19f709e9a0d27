/*
 * Reads XML in blocks from a reader, feeds them to Expat and turns Expat's C callbacks into calls
 * on an XMLHandler. Parse resets the parser, installs the callbacks and begins the document before
 * the first block goes in. During XML_Parse the functions in ExpatCallbacks count the depth,
 * refuse entity declarations when limits are on, and turn handler exceptions into a stopped parse.
 * A stop and a syntax error both come back as a failed XML_Parse, which ReportFailure logs and
 * throws as XMLParseException. HideSecretContent masks the input before ReportFailure logs it.
 */
#include "lattix/main/XmlParserImpl.h"

#include <algorithm>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringReader.h"
#include "lattix/main/StringUtils.h"
#include "lib/misc/FuzzReach.h"

namespace Lattix {
namespace Xml {

namespace {

const int32_t blockSize = 10240;

// Expat passes null for an absent value, such as the encoding of an XML declaration without one,
// and a std::string must not be built from null.
std::string Text(const XML_Char* text) { return text == nullptr ? std::string() : text; }

bool IsSecretName(const std::string& name)
{
   // The test is a case-insensitive substring match, so a prefix or a longer name matches too:
   // "ns:AdminPasswordHash" is lowered to "ns:adminpasswordhash", which contains "password".
   std::string lowered = Lattix::ToLower(name);
   return lowered.find("password") != std::string::npos ||
          lowered.find("chapsecret") != std::string::npos;
}

// One markup item or run of text in a piece of (possibly truncated) input.
struct Item {
   // True for a CDATA section as well, markers included, so that it is hidden as one piece.
   bool isText;
   // The item covers the half-open range [begin, end). Items follow each other without gaps, so
   // copying their ranges in order gives back the whole input.
   size_t begin;
   size_t end;
   bool isTag;         // a start or end tag (not a comment, PI or declaration)
   bool closing;
   bool selfClosing;
   // Set for start and end tags alike, since HideSecretContent has to match both.
   bool secret;
};

// Splits the text without checking that it is well formed, because it runs on input that has just
// failed to parse. Each round consumes at least one character, so the loop ends on any input.
// "<a>x</a>" gives three items: a tag, the text "x" and a closing tag.
std::vector<Item> ScanItems(const std::string& text)
{
   std::vector<Item> items;
   size_t position = 0;
   while (position < text.size()) {
      // Tested before the general '<' case, as a section may contain '<' and '>' that are not
      // markup. A section without its end marker runs to the end of the text.
      if (text.compare(position, 9, "<![CDATA[") == 0) {
         size_t close = text.find("]]>", position + 9);
         size_t end = close == std::string::npos ? text.size() : close + 3;
         items.push_back({true, position, end, false, false, false, false});
         position = end;
         continue;
      }
      if (text[position] != '<') {
         size_t next = text.find('<', position);
         size_t end = next == std::string::npos ? text.size() : next;
         items.push_back({true, position, end, false, false, false, false});
         position = end;
         continue;
      }
      // Without a '>' the tag was cut off, and the item takes the rest of the text.
      size_t close = text.find('>', position);
      size_t end = close == std::string::npos ? text.size() : close + 1;
      Item tag{false, position, end, false, false, false, false};
      size_t nameStart = position + 1;
      if (nameStart < text.size() && text[nameStart] == '/') {
         tag.closing = true;
         ++nameStart;
      }
      // '!' and '?' start comments, declarations and processing instructions. These do not count
      // as tags and cannot be secret.
      tag.isTag = nameStart < text.size() && text[nameStart] != '!' && text[nameStart] != '?';
      size_t nameEnd = text.find_first_of(" \t\r\n/>", nameStart);
      // No delimiter means that the input ends inside the name. What there is of it is still
      // judged, so a text ending in "<password" yields a secret tag.
      if (nameEnd == std::string::npos || nameEnd > end) {
         nameEnd = end;
      }
      tag.secret = tag.isTag && IsSecretName(text.substr(nameStart, nameEnd - nameStart));
      // "<password/>" has no content and no end tag to come, so it must not change the depth in
      // HideSecretContent.
      tag.selfClosing = close != std::string::npos && close > position && text[close - 1] == '/';
      items.push_back(tag);
      position = end;
   }
   return items;
}

} // namespace

Lattix::Service::Logger* GetXmlParserLogger()
{
   // Never released: it may be used until the process ends.
   static Lattix::Service::Logger* logger = (Lattix::IsStaticInitCompleted()
      ? Lattix::Service::CreateLogger("XmlParser")
      : Lattix::Service::GetNamedLoggerSafe("XmlParser")).Detach();
   return logger;
}

// A run of text is hidden when it lies inside a secret element. Input cut off
// at a block edge is judged from both ends: open secret elements counted from
// the start, closing ones counted from the end. Text in input without any tag
// is hidden as a whole.
std::string HideSecretContent(const std::string& text)
{
   std::vector<Item> items = ScanItems(text);
   bool anyTag = false;
   std::vector<bool> hidden(items.size(), false);
   int depth = 0;
   for (size_t i = 0; i < items.size(); ++i) {
      const Item& item = items[i];
      anyTag = anyTag || item.isTag;
      if (item.isText) {
         // Forward pass: text is hidden while at least one secret element opened earlier in the
         // input is still open.
         hidden[i] = depth > 0;
      } else if (item.secret && !item.selfClosing) {
         // An end tag whose start tag lies before the input must not take the depth below zero. In
         // "</password><password>x" the depth goes 0, 1 and x is hidden; with -1 it would come
         // back to 0 and x would show.
         depth = item.closing ? std::max(depth - 1, 0) : depth + 1;
      }
   }
   depth = 0;
   // Backward pass for start tags that were cut off. In "x</password>" the forward pass leaves x
   // visible; from the end, the closing tag raises the depth to 1 and x is hidden.
   for (size_t i = items.size(); i-- > 0;) {
      const Item& item = items[i];
      if (item.isText) {
         // The result of the forward pass is kept, so either pass is enough to hide a run. The
         // test of anyTag has to wait until here, when the items have all been seen: a block from
         // the middle of a long value holds no tag to judge by.
         hidden[i] = hidden[i] || depth > 0 || !anyTag;
      } else if (item.secret && !item.selfClosing) {
         // The roles are reversed in this direction: a closing tag enters the element and a start
         // tag leaves it.
         depth = item.closing ? depth + 1 : std::max(depth - 1, 0);
      }
   }
   std::string result;
   result.reserve(text.size());
   for (size_t i = 0; i < items.size(); ++i) {
      if (hidden[i]) {
         // The fixed marker also conceals the length of the text it replaces.
         result.append("(hidden)");
      } else {
         result.append(text, items[i].begin, items[i].end - items[i].begin);
      }
   }
   return result;
}

// Expat calls these with the parser object as user data; no exception may
// leave them, so each ends the parse instead.
struct ExpatCallbacks {
   // Runs one handler call and turns an exception into XML_StopParser. With XML_FALSE the stop is
   // final: the running XML_Parse returns XML_STATUS_ERROR, and Parse then throws through
   // ReportFailure. The caller of Parse therefore sees an XMLParseException, not the exception the
   // handler threw.
   template <class Call>
   static void Guard(void* userData, Call call)
   {
      XMLParserImpl* self = static_cast<XMLParserImpl*>(userData);
      try {
         call(self->handler_.Get());
      } catch (const ParsingAbortedException&) {
         // An abort raised on purpose ends the parse without the error entry that the two cases
         // below write.
         XML_StopParser(self->parser_, XML_FALSE);
      } catch (const Lattix::Exception& exception) {
         Lattix::Service::Logger* logger = GetXmlParserLogger();
         if (logger->level >= Lattix::Service::LOG_ERROR) {
            Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_ERROR,
                        "Unexpected exception parsing XML document: %1", exception);
         }
         XML_StopParser(self->parser_, XML_FALSE);
      } catch (...) {
         Lattix::Service::Logger* logger = GetXmlParserLogger();
         if (logger->level >= Lattix::Service::LOG_ERROR) {
            Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_ERROR, "Unknown exception parsing XML document");
         }
         XML_StopParser(self->parser_, XML_FALSE);
      }
   }

   static void StartElement(void* userData, const XML_Char* name, const XML_Char** attributes)
   {
      XMLParserImpl* self = static_cast<XMLParserImpl*>(userData);
      // Checked before the handler sees the element, so no tree deeper than the
      // bound is ever built (its walks and its release recurse per level).
      ++self->depth_;
      // A bound of zero or less turns the check off. With a bound of 2, "<a><b><c>" is stopped at
      // c, when depth_ becomes 3; the handler has seen only a and b.
      if (self->maxDepth_ > 0 && self->depth_ > self->maxDepth_) {
         Lattix::Service::Logger* logger = GetXmlParserLogger();
         if (logger->level >= Lattix::Service::LOG_WARNING) {
            Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_WARNING, "XML document too deep: %1 (max: %2)",
                                         self->depth_, self->maxDepth_);
         }
         XML_StopParser(self->parser_, XML_FALSE);
         return;
      }
      // The position is read during the callback, while Expat still stands at this start tag.
      int32_t line = static_cast<int32_t>(XML_GetCurrentLineNumber(self->parser_));
      int32_t column = static_cast<int32_t>(XML_GetCurrentColumnNumber(self->parser_));
      Guard(userData, [&](XMLHandler* handler) {
         handler->StartElement(Text(name), line, column, attributes);
      });
   }

   static void EndElement(void* userData, const XML_Char* name)
   {
      // Undoes the increment of StartElement. It happens outside Guard, so the count stays paired
      // even if the handler throws.
      --static_cast<XMLParserImpl*>(userData)->depth_;
      Guard(userData, [&](XMLHandler* handler) { handler->EndElement(Text(name)); });
   }

   static void CharacterData(void* userData, const XML_Char* data, int length)
   {
      // The data is not null-terminated, so the length must go with it. Expat may deliver one run
      // of text in several calls.
      Guard(userData, [&](XMLHandler* handler) { handler->CharacterData(data, length); });
   }

   static void ProcessingInstruction(void* userData, const XML_Char* target, const XML_Char* data)
   {
      Guard(userData, [&](XMLHandler* handler) {
         handler->ProcessingInstruction(Text(target), Text(data));
      });
   }

   static void Comment(void* userData, const XML_Char* text)
   {
      Guard(userData, [&](XMLHandler* handler) { handler->Comment(Text(text)); });
   }

   static void StartCData(void* userData)
   {
      Guard(userData, [](XMLHandler* handler) { handler->StartCData(); });
   }

   static void EndCData(void* userData)
   {
      Guard(userData, [](XMLHandler* handler) { handler->EndCData(); });
   }

   static void XmlDeclaration(void* userData, const XML_Char* version, const XML_Char* encoding,
                              int)
   {
      Guard(userData, [&](XMLHandler* handler) {
         handler->XmlDeclaration(Text(version), Text(encoding));
      });
   }

   static void EntityDeclaration(void* userData, const XML_Char* entityName, int, const XML_Char*,
                                 int, const XML_Char*, const XML_Char*, const XML_Char*,
                                 const XML_Char*)
   {
      XMLParserImpl* self = static_cast<XMLParserImpl*>(userData);
      // With limits off, declarations are let through here. With limits on, the parse stops at the
      // declaration itself, before a reference could expand the entity. The document handler is
      // not told in either case.
      if (!self->enforceLimits_) {
         return;
      }
      Lattix::Service::Logger* logger = GetXmlParserLogger();
      if (logger->level >= Lattix::Service::LOG_ERROR) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_ERROR,
                     "XML entity \"%1\" was defined in the input.\n"
                     "The parser is configured to reject XML entity definitions.",
                     Text(entityName));
      }
      XML_StopParser(self->parser_, XML_FALSE);
   }
};

XMLParserImpl::XMLParserImpl(XMLHandler* handler) : handler_(handler)
{
   LATTIX_ASSERT(handler != nullptr);
   // No encoding, memory functions or namespace separator are given. Expat therefore uses the
   // document's own encoding and the default allocator, and reports names with their prefixes as
   // written.
   parser_ = XML_ParserCreate_MM(nullptr, nullptr, nullptr);
   LATTIX_ASSERT(parser_ != nullptr);
}

XMLParserImpl::~XMLParserImpl() { XML_ParserFree(parser_); }

void XMLParserImpl::SetHandler(XMLHandler* handler)
{
   LATTIX_ASSERT(handler != nullptr);
   handler_ = handler;
}

// Has to run after each XML_ParserReset, which clears the handlers and the user data. The user
// data must be this object, because each callback casts it back to XMLParserImpl.
void XMLParserImpl::InstallCallbacks()
{
   XML_SetUserData(parser_, this);
   XML_SetElementHandler(parser_, &ExpatCallbacks::StartElement, &ExpatCallbacks::EndElement);
   XML_SetCharacterDataHandler(parser_, &ExpatCallbacks::CharacterData);
   XML_SetProcessingInstructionHandler(parser_, &ExpatCallbacks::ProcessingInstruction);
   XML_SetCommentHandler(parser_, &ExpatCallbacks::Comment);
   XML_SetCdataSectionHandler(parser_, &ExpatCallbacks::StartCData, &ExpatCallbacks::EndCData);
   XML_SetXmlDeclHandler(parser_, &ExpatCallbacks::XmlDeclaration);
   XML_SetEntityDeclHandler(parser_, &ExpatCallbacks::EntityDeclaration);
}

void XMLParserImpl::Parse(Lattix::Reader* reader, Lattix::Ref<Document>& document)
{
   Parse(reader, false, document);
}

void XMLParserImpl::Parse(const std::string& text, Lattix::Ref<Document>& document)
{
   Parse(text, false, document);
}

void XMLParserImpl::Parse(const std::string& text, bool enforceLimits,
                          Lattix::Ref<Document>& document)
{
   // This reference keeps the reader alive until the parse below has returned.
   Lattix::Ref<Lattix::StringReader> reader;
   Lattix::CreateStringReader(text, reader);
   Parse(reader.Get(), enforceLimits, document);
}

void XMLParserImpl::Parse(Lattix::Reader* reader, bool enforceLimits,
                          Lattix::Ref<Document>& document)
{
   // A depth of 0 means no bound in StartElement.
   Parse(reader, enforceLimits, 0, document);
}

void XMLParserImpl::Parse(Lattix::Reader* reader, bool enforceLimits, int64_t maxDepth,
                          Lattix::Ref<Document>& document)
{
   // The handler's stack and intern set never outlive one parse.
   struct ResetOnExit {
      XMLHandler* handler;
      ~ResetOnExit() { handler->Reset(); }
   } resetOnExit{handler_.Get()};

   // Makes the parser usable again after an earlier parse, whether that one finished or was
   // stopped.
   XML_ParserReset(parser_, nullptr);
   InstallCallbacks();
   enforceLimits_ = enforceLimits;
   maxDepth_ = maxDepth;
   depth_ = 0;
   // Filled apart from the caller's reference, which is assigned only after the last block. A
   // failed parse leaves the caller's document as it was.
   Lattix::Ref<Document> parsed;
   handler_->BeginDocument(enforceLimits, parsed);
   FUZZ_REACHED("Lattix::Xml::XMLParser::Parse");

   // Two buffers take turns so that the block before the failing one is still there for
   // ReportFailure. The first read fills block 0 and the second block 1; if the second fails,
   // block 0 holds the text before it.
   char blocks[2][blockSize];
   int current = 0;
   // -1 says that there is no previous block yet, and ReportFailure then gets a null pointer for
   // it.
   int32_t previousLength = -1;
   for (;;) {
      int32_t count = reader->Read(blocks[current], blockSize);
      // A zero count is not the end of the input; only a negative one is.
      if (count == 0) {
         continue;
      }
      bool final = count < 0;
      // The last call passes no bytes, only the final flag. Expat needs it to notice input that
      // ends too early, such as an element left open.
      if (XML_Parse(parser_, blocks[current], final ? 0 : count, final) == XML_STATUS_ERROR) {
         ReportFailure(blocks[current], final ? 0 : count,
                       previousLength >= 0 ? blocks[1 - current] : nullptr, previousLength, final);
      }
      if (final) {
         break;
      }
      previousLength = count;
      current = 1 - current;
   }
   document = parsed;
}

// The input may carry credentials, so it is logged only at trivia level and
// with the content of secret elements hidden.
void XMLParserImpl::ReportFailure(const char* block, int32_t blockLength, const char* previous,
                                  int32_t previousLength, bool final)
{
   const char* errorText = XML_ErrorString(XML_GetErrorCode(parser_));
   std::string message = errorText != nullptr ? errorText : "Unknown XML_Parse failure";
   // After a stop, Expat's own text says only that parsing was aborted. A depth still above the
   // bound gives the real cause.
   if (maxDepth_ > 0 && depth_ > maxDepth_) {
      message = "document nested deeper than " + std::to_string(maxDepth_) + " elements";
   }
   int32_t line = static_cast<int32_t>(XML_GetCurrentLineNumber(parser_));
   int32_t column = static_cast<int32_t>(XML_GetCurrentColumnNumber(parser_));
   Lattix::Service::Logger* logger = GetXmlParserLogger();
   if (logger->level >= Lattix::Service::LOG_WARNING) {
      // At the end of input the block is empty, so its size is left out of the message.
      if (final) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_WARNING,
                     "Error parsing XML (%1) at termination, line %2, column %3.", message, line,
                     column);
      } else {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_WARNING,
                     "Error parsing XML (%1) at line %2, column %3, in a block of %4 bytes.",
                     message, line, column, blockLength);
      }
   }
   if (logger->level >= Lattix::Service::LOG_TRIVIA) {
      // Judged together, so a secret element cut at the block edge stays hidden.
      std::string previousText = previous != nullptr ? std::string(previous, previousLength) : "";
      std::string joined = HideSecretContent(previousText + std::string(block, blockLength));
      std::string escaped = Lattix::EscapeNonPrintable(joined.data(), joined.size());
      // Empty when the input had no bytes at all: both pieces are then empty.
      if (!escaped.empty()) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_TRIVIA, "XML input around the error: %1", escaped);
      }
   }
   throw XMLParseException(message, line);
}

void CreateXMLParser(XMLHandler* handler, Lattix::Ref<XMLParser>& parser)
{
   LATTIX_ASSERT(handler != nullptr);
   parser = new XMLParserImpl(handler);
}

} // namespace Xml
} // namespace Lattix

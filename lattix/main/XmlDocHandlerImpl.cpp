/*
 * Builds a document tree from the events of an XML parser. BeginDocument must come first, as it
 * supplies the document that top-level nodes are attached to. Starting an element or CDATA section
 * pushes it on the stack of open nodes and ending it pops it, so the top of the stack is the
 * parent of whatever arrives next. Characters and nodes are counted before a node is made, and
 * when limits are enforced, exceeding one logs a warning and aborts the parse with an exception.
 */
#include "lattix/main/XmlParserImpl.h"

#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace Xml {

namespace {

// Without a configuration the limits keep the values they are constructed with.
XMLDocLimits ReadLimits(Lattix::Service::Config* config)
{
   XMLDocLimits limits;
   if (config == nullptr) {
      return limits;
   }
   Lattix::Ref<Lattix::Service::Config::View> root;
   config->GetRootView(root);
   root->Get("lattix/xml/doc/maxChars", limits.maxChars);
   root->Get("lattix/xml/doc/maxNodes", limits.maxNodes);
   root->Get("lattix/xml/doc/maxDepth", limits.maxDepth);
   return limits;
}

} // namespace

XMLDocHandlerImpl::XMLDocHandlerImpl(const XMLDocLimits& limits)
   : maxChars_(limits.maxChars), maxNodes_(limits.maxNodes), maxDepth_(limits.maxDepth)
{
}

// Lengths are string sizes, so a character encoded in several bytes counts several times. Reaching
// the limit is allowed: with a maximum of 100, a total of 100 passes and 101 aborts.
void XMLDocHandlerImpl::CountChars(int64_t length)
{
   if (!enforceLimits_) {
      return;
   }
   charCount_ += length;
   if (charCount_ > maxChars_) {
      Lattix::Service::Logger* logger = GetXmlParserLogger();
      if (logger->level >= Lattix::Service::LOG_WARNING) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_WARNING, "XML document too long: %1 (max: %2)",
                     charCount_, maxChars_);
      }
      throw ParsingAbortedException();
   }
}

// Adds the node's characters too, so one call can break either limit; the character limit is
// tested first.
void XMLDocHandlerImpl::CountNode(int64_t length)
{
   if (!enforceLimits_) {
      return;
   }
   CountChars(length);
   ++nodeCount_;
   if (nodeCount_ > maxNodes_) {
      Lattix::Service::Logger* logger = GetXmlParserLogger();
      if (logger->level >= Lattix::Service::LOG_WARNING) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_WARNING, "XML document has too many nodes: %1 (max: %2)",
                     nodeCount_, maxNodes_);
      }
      throw ParsingAbortedException();
   }
}

void XMLDocHandlerImpl::AddToCurrentParent(NodeImpl* node)
{
   // Callers may pass a node fresh from new; this reference frees it if attaching fails.
   Lattix::Ref<NodeImpl> held(node);
   NodeImpl* parent = openNodes_.empty() ? document_ : openNodes_.back();
   LATTIX_ASSERT(parent != nullptr);
   parent->AppendChild(node);
   // The depth is the number of open ancestors, so the root element has 0. With a maximum of 2, c
   // in <a><b><c> passes, but anything inside c aborts, text included.
   int64_t depth = static_cast<int64_t>(openNodes_.size());
   if (enforceLimits_ && depth > maxDepth_) {
      Lattix::Service::Logger* logger = GetXmlParserLogger();
      if (logger->level >= Lattix::Service::LOG_WARNING) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_WARNING, "XML document too deep: %1 (max: %2)", depth,
                     maxDepth_);
      }
      throw ParsingAbortedException();
   }
}

// Equal texts share one stored string until Reset empties the set.
const std::string& XMLDocHandlerImpl::Intern(const std::string& text)
{
   return *internSet_.insert(text).first;
}

void XMLDocHandlerImpl::ProcessingInstruction(const std::string& target, const std::string& data)
{
   CountNode(static_cast<int64_t>(target.size() + data.size()));
   AddToCurrentParent(new ProcessingInstructionNodeImpl(target, data));
}

void XMLDocHandlerImpl::StartElement(const std::string& name, int32_t line, int32_t column,
                                     const char** attributes)
{
   CountNode(static_cast<int64_t>(name.size()));
   // A leading colon is no prefix; keeping it in the local name lets the
   // qualified name give back the name as written.
   size_t colon = name.find(':');
   std::string prefix;
   std::string localName = name;
   // "a:b" splits into "a" and "b", and "a:b:c" into "a" and "b:c", while ":b" stays whole.
   if (colon != std::string::npos && colon > 0) {
      prefix = name.substr(0, colon);
      localName = name.substr(colon + 1);
   }
   Lattix::Ref<ElementNodeImpl> element(
      new ElementNodeImpl(Intern(prefix), Intern(localName), line, column));
   // The array alternates names and values and ends with a null name. Attribute names keep their
   // prefix.
   for (const char** attribute = attributes; attribute != nullptr && attribute[0] != nullptr;
        attribute += 2) {
      std::string attributeName(attribute[0]);
      std::string value(attribute[1]);
      CountChars(static_cast<int64_t>(attributeName.size() + value.size()));
      element->SetAttribute(Intern(attributeName), Intern(value));
   }
   // Attached before it is pushed; the other way round the element would become its own parent.
   AddToCurrentParent(element.Get());
   openNodes_.push_back(element.Get());
}

void XMLDocHandlerImpl::EndElement(const std::string&)
{
   if (openNodes_.empty()) {
      return;
   }
   NodeImpl* closed = openNodes_.back();
   openNodes_.pop_back();
   NodeImpl* last = closed->GetLastChildImpl();
   // Text can grow in pieces until its element closes, so a trailing text is interned only now.
   // Text followed by a child element is left as it is.
   if (last != nullptr && last->GetNodeType() == TEXT_NODE) {
      TextNodeImpl* text = dynamic_cast<TextNodeImpl*>(last);
      text->SetText(Intern(text->GetText()));
   }
}

void XMLDocHandlerImpl::StartCData()
{
   CountNode(0);
   Lattix::Ref<CDataNodeImpl> section(new CDataNodeImpl());
   AddToCurrentParent(section.Get());
   // Pushed like an element, so the section's text becomes its child and does not merge with the
   // text before it.
   openNodes_.push_back(section.Get());
}

void XMLDocHandlerImpl::EndCData()
{
   if (!openNodes_.empty()) {
      openNodes_.pop_back();
   }
}

void XMLDocHandlerImpl::Comment(const std::string& text)
{
   CountNode(static_cast<int64_t>(text.size()));
   AddToCurrentParent(new CommentNodeImpl(text));
}

void XMLDocHandlerImpl::CharacterData(const char* data, int length)
{
   if (!openNodes_.empty()) {
      NodeImpl* last = openNodes_.back()->GetLastChildImpl();
      // One run of text may arrive in several calls. "ab" and then "cd" give a single text node
      // "abcd", counted as one node and four characters; a comment in between starts a second
      // node.
      if (last != nullptr && last->GetNodeType() == TEXT_NODE) {
         CountChars(length);
         dynamic_cast<TextNode*>(last)->AppendData(data, length);
         return;
      }
   }
   CountNode(length);
   AddToCurrentParent(new TextNodeImpl(std::string(data, static_cast<size_t>(length))));
}

void XMLDocHandlerImpl::XmlDeclaration(const std::string& version, const std::string& encoding)
{
   CountChars(static_cast<int64_t>(version.size() + encoding.size()));
   LATTIX_ASSERT(document_ != nullptr);
   document_->SetVersion(version);
   document_->SetEncoding(encoding);
}

void XMLDocHandlerImpl::BeginDocument(Lattix::Ref<Document>& document)
{
   BeginDocument(false, document);
}

// Clears the stack and the counters, so a handler can build one document after another. Interned
// strings are kept; Reset is what drops them.
void XMLDocHandlerImpl::BeginDocument(bool enforceLimits, Lattix::Ref<Document>& document)
{
   openNodes_.clear();
   enforceLimits_ = enforceLimits;
   DocumentImpl* created = new DocumentImpl();
   document = created;
   document_ = created;
   nodeCount_ = 0;
   charCount_ = 0;
}

void XMLDocHandlerImpl::Reset()
{
   openNodes_.clear();
   // From here on, adding a node fails the parent assertion until BeginDocument is called again.
   document_ = nullptr;
   internSet_.clear();
}

void CreateXMLDocHandler(Lattix::Ref<XMLHandler>& handler)
{
   // Before the application is initialised the defaults apply.
   Lattix::Service::Config* config = nullptr;
   if (Lattix::Service::IsAppInitialized()) {
      config = Lattix::Service::GetApp()->GetConfig();
   }
   CreateXMLDocHandler(config, handler);
}

void CreateXMLDocHandler(Lattix::Service::Config* config, Lattix::Ref<XMLHandler>& handler)
{
   // The limits are read once, here; later changes to the configuration do not reach this handler.
   handler = new XMLDocHandlerImpl(ReadLimits(config));
}

} // namespace Xml
} // namespace Lattix

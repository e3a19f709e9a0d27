/*
 * Loads a configuration tree from XML and writes it back through a backend. Load removes the old
 * settings, parses the whole document with a pooled parser and then converts it node by node; Save
 * builds a new document from the tree, writes it and commits. A node has either a value or
 * children, and conversion refuses a mixture. Quoting ties the two directions together: Save adds
 * quotes where trimming on the next load would change a value, and Load strips one pair.
 */
#include "lattix/main/XmlConfigImpl.h"

#include <cctype>

#include "lattix/main/Exception.h"
#include "lattix/main/FileConfigBackend.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringConfigBackend.h"
#include "lattix/main/XmlParser.h"

namespace Lattix {
namespace Service {

namespace {

// The first call settles which of the two ways makes the logger; later calls return the same one.
Logger* ConfigLogger()
{
   // Never released: it may be used until the process ends.
   static Logger* logger = (Lattix::IsStaticInitCompleted()
      ? CreateLogger("Config")
      : GetNamedLoggerSafe("Config")).Detach();
   return logger;
}

// One pool serves every configuration load of the process; never destroyed,
// as pool threads may still load while the process exits.
Lattix::Xml::XMLParserPool* ConfigParserPool()
{
   static Lattix::Ref<Lattix::Xml::XMLParserPool>* pool = [] {
      auto* created = new Lattix::Ref<Lattix::Xml::XMLParserPool>;
      Lattix::Xml::CreateXMLParserPool(*created);
      return created;
   }();
   return pool->Get();
}

// Only the ends are trimmed, so " a b\n" becomes "a b". Text made of blanks alone gives an empty
// string.
std::string TrimBlanks(const std::string& text)
{
   const char* blanks = " \r\n\t";
   size_t first = text.find_first_not_of(blanks);
   if (first == std::string::npos) {
      return std::string();
   }
   size_t last = text.find_last_not_of(blanks);
   return text.substr(first, last - first + 1);
}

bool IsQuoted(const std::string& text)
{
   // The size test keeps a lone quote character from passing as both the opening and the closing
   // one.
   return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

// Blanks at either end, or enclosing quotes, survive loading only when quoted.
bool NeedsQuotes(const std::string& value)
{
   // The value must not be empty, or front and back are undefined; BuildElement tests that first.
   // The casts are needed because isspace is undefined for negative characters. A value that is a
   // single quote character also qualifies: it is written as three quotes, and loading strips the
   // outer two.
   return std::isspace(static_cast<unsigned char>(value.front())) ||
          std::isspace(static_cast<unsigned char>(value.back())) ||
          (value.front() == '"' && value.back() == '"');
}

// Releases what a load or save holds, also when it fails.
struct CloseOnExit {
   ConfigBackend* backend;
   ~CloseOnExit() { backend->Close(); }
};

} // namespace

XmlConfigImpl::XmlConfigImpl(ConfigBackend* backend, bool parserLimits, bool indent)
   : ConfigBase(backend), indent_(indent), parserLimits_(parserLimits)
{
}

// Failing to open for an I/O reason is no error for Load, which then simply ends. Other exceptions
// reach the caller.
bool XmlConfigImpl::OpenReader(Lattix::Ref<Lattix::Reader>& reader)
{
   try {
      backend_->OpenReader(reader);
      return true;
   } catch (const Lattix::FileIONotFoundException&) {
      return false;
   } catch (const Lattix::FileIOException& exception) {
      // Treated like a missing file, but not in silence.
      Logger* logger = ConfigLogger();
      if (LATTIX_LOG_ENABLED(logger, LOG_WARNING)) {
         Logger::Log(logger, LOG_WARNING,
                     "Cannot read configuration file %1, using the defaults: %2",
                     exception.GetPath(), exception.GetMessage());
      }
      return false;
   }
}

void XmlConfigImpl::Load()
{
   if (!backend_) {
      throw Lattix::NotSupportedException();
   }
   // Removal comes before opening, so a load that finds no file does not keep the earlier
   // settings.
   rootView_->Remove("/");
   // Declared before the reader, hence destroyed after it: the backend is closed once this
   // function has dropped its reader.
   CloseOnExit closeOnExit{backend_.Get()};
   Lattix::Ref<Lattix::Reader> reader;
   if (!OpenReader(reader)) {
      return;
   }
   try {
      ParseAndConvert(reader.Get());
   } catch (...) {
      // The set serves one load only, so it is emptied on failure as well.
      valueSet_.clear();
      throw;
   }
   valueSet_.clear();
}

void XmlConfigImpl::ParseAndConvert(Lattix::Reader* reader)
{
   Lattix::Ref<Lattix::Xml::Document> document;
   {
      // The lease ends with this block, so no parser is held during the conversion; the document
      // lives on through its own reference.
      Lattix::Ref<Lattix::Xml::XMLParserPool::ParserLease> lease;
      ConfigParserPool()->GetParser(lease);
      lease->GetParser()->Parse(reader, parserLimits_, kMaxConfigDepth, document);
   }
   LATTIX_ASSERT(document);
   Lattix::Xml::ElementNode* root = document->GetRootElement();
   LATTIX_ASSERT(root != nullptr);
   // The root's name is kept for Save but is no part of the tree: in <R><a>5</a></R>, "a" becomes
   // a direct child of the main root.
   rootElementName_ = root->GetQualifiedName();
   Node* mainRoot = GetMainRoot();
   for (Lattix::Xml::Node* child = root->GetFirstChild(); child != nullptr;
        child = child->GetNextSibling()) {
      Convert(child, mainRoot);
   }
}

void XmlConfigImpl::Convert(Lattix::Xml::Node* xmlNode, Node* parent)
{
   switch (xmlNode->GetNodeType()) {
   case Lattix::Xml::ELEMENT_NODE:
      ConvertElement(dynamic_cast<Lattix::Xml::ElementNode*>(xmlNode), parent);
      break;
   case Lattix::Xml::TEXT_NODE:
      ConvertText(dynamic_cast<Lattix::Xml::TextNode*>(xmlNode)->GetText(), parent);
      break;
   default:
      // A value must be ordinary text: comments, CDATA and PIs are ignored.
      break;
   }
}

void XmlConfigImpl::ConvertElement(Lattix::Xml::ElementNode* element, Node* parent)
{
   if (parent->HasValue()) {
      throw Lattix::FileFormatException("Node has both value and children");
   }
   Lattix::Optional<std::string> index;
   // The index stays unset without an "id" attribute. Siblings may share a name if their ids
   // differ, as in <s id="1"/><s id="2"/>, since the search below takes both.
   std::string id;
   if (element->GetAttribute("id", id)) {
      index = id;
   }
   const std::string name = element->GetQualifiedName();
   if (FindChild(parent, name, index) != nullptr) {
      throw Lattix::FileFormatException("Duplicate child: " + name);
   }
   // The node is filled before it is attached, so a failure further down never leaves a
   // half-converted child in the parent; the handler clears the detached part.
   Lattix::Ref<Node> node(new Node(name, index));
   try {
      for (Lattix::Xml::Node* child = element->GetFirstChild(); child != nullptr;
           child = child->GetNextSibling()) {
         Convert(child, node.Get());
      }
   } catch (...) {
      Clear(node.Get());
      throw;
   }
   // An element such as <a/>, or one holding only a comment, counts as having an empty value.
   // BuildElement writes such a value without text, so it loads the same again.
   if (!node->HasValue() && !node->HasChildren()) {
      node->value = std::string();
   }
   AddChild(parent, node.Get());
}

void XmlConfigImpl::ConvertText(const std::string& text, Node* parent)
{
   std::string value = TrimBlanks(text);
   // The line breaks and indentation between elements arrive here as text; without this return
   // they would clash with the children.
   if (value.empty()) {
      return;
   }
   if (parent->HasChildren()) {
      throw Lattix::FileFormatException("Node has both value and children");
   }
   // Quotes come off after trimming, so blanks inside them stay, and a quoted empty text ends up
   // as an empty value.
   if (IsQuoted(value)) {
      value = value.substr(1, value.size() - 2);
   }
   SetValue(parent, *valueSet_.insert(value).first);
}

bool XmlConfigImpl::Save()
{
   if (!backend_) {
      throw Lattix::NotSupportedException();
   }
   CloseOnExit closeOnExit{backend_.Get()};
   Lattix::Ref<Lattix::Writer> writer;
   backend_->OpenWriter(writer);
   Lattix::Ref<Lattix::Xml::Document> document;
   Lattix::Xml::CreateDocument(document);
   Lattix::Ref<Lattix::Xml::ElementNode> root = BuildElement(GetMainRoot(), rootElementName_);
   document->AppendChild(root.Get());
   if (indent_) {
      document->WriteIndented(writer.Get());
   } else {
      document->Write(writer.Get());
   }
   // The writer is dropped before the commit. If anything earlier throws, Commit is skipped and
   // only Close runs.
   writer = nullptr;
   backend_->Commit();
   return true;
}

Lattix::Ref<Lattix::Xml::ElementNode> XmlConfigImpl::BuildElement(Node* node,
                                                                  const std::string& name)
{
   // Written exactly as the node is named, colons included.
   Lattix::Ref<Lattix::Xml::ElementNode> element;
   Lattix::Xml::CreateElementNode("", name, element);
   if (node->index.IsSet()) {
      element->SetAttribute("id", node->index.GetValue());
   }
   if (!node->HasValue()) {
      for (const Lattix::Ref<Node>& child : node->children) {
         element->AppendElement(BuildElement(child.Get(), child->name).Get());
      }
      return element;
   }
   const std::string& value = node->value.GetValue();
   if (!value.empty()) {
      Lattix::Ref<Lattix::Xml::TextNode> text;
      Lattix::Xml::CreateTextNode(text);
      text->SetText(NeedsQuotes(value) ? "\"" + value + "\"" : value);
      element->AppendText(text.Get());
   }
   return element;
}

void CreateFileConfig(const std::string& path, int32_t bufferSize, uint32_t flags,
                      Lattix::Ref<Config>& config)
{
   Lattix::Ref<ConfigBackend> backend(new FileConfigBackend(path, bufferSize, flags));
   config = new XmlConfigImpl(backend.Get(), false, (flags & CONFIG_FILE_COMPACT) == 0);
}

// Does not load by itself. The backend gets the address of the caller's string, so that string
// must stay alive for as long as the backend uses it.
void CreateXmlConfigFromString(std::string& text, Lattix::Ref<Config>& config, bool parserLimits)
{
   Lattix::Ref<ConfigBackend> backend(new StringConfigBackend(&text));
   config = new XmlConfigImpl(backend.Get(), parserLimits);
}

} // namespace Service
} // namespace Lattix

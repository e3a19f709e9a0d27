/*
 * Keeps an XML document as a linked tree of nodes, searches it by name or namespace and serialises
 * it through a writer. Appending and inserting both go through Link, which asks the parent's
 * ValidateChild, detaches the child from an old parent, joins the links and calls OnChildAdded;
 * RemoveChild ends with OnChildRemoved, and the document tracks its root through these two hooks.
 * Namespace queries store nothing: they walk up the parent links and read xmlns attributes. Output
 * starts in Write or WriteIndented and recurses through WriteTo, with text nodes and attribute
 * values passing through a shared escape table.
 */
#include "lattix/main/XmlNodeImpl.h"

#include <bitset>
#include <cstring>

#include "lattix/main/Panic.h"
#include "lattix/main/Exception.h"

namespace Lattix {
namespace Xml {

namespace {

// Passes the bytes on unescaped; text that needs escaping goes through WriteEscapedText instead.
// An empty string makes no call on the writer.
void WriteString(Lattix::Writer* writer, const std::string& text)
{
   if (!text.empty()) {
      writer->Write(text.data(), static_cast<int32_t>(text.size()));
   }
}

void WriteLiteral(Lattix::Writer* writer, const char* text)
{
   writer->Write(text, static_cast<int32_t>(std::strlen(text)));
}

// Two spaces per level, so indent 3 gives six. The value -1, which stands for unformatted output,
// makes remaining -2 and the loop writes nothing.
void WriteIndentation(Lattix::Writer* writer, int indent)
{
   static const char spaces[] = "                                                                ";
   // Leaves out the terminating NUL. Indents wider than the array go out in several pieces.
   const int pieceSize = sizeof(spaces) - 1;
   int remaining = indent * 2;
   while (remaining > 0) {
      int piece = remaining < pieceSize ? remaining : pieceSize;
      writer->Write(spaces, piece);
      remaining -= piece;
   }
}

struct Entity {
   char byte;
   const char* text;
};

// EscapeTable and EscapedByte both read this list, so an entry added here is detected and
// translated alike.
const Entity entities[] = {
   {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"},
};

// CR must survive a round trip: a parser normalises a literal CR to LF.
const char carriageReturnReference[] = "&#xD;";

// XML 1.0 has no character reference for these control characters, so they take a percent form.
// Tab (0x09), LF (0x0A) and CR (0x0D) fall in the gaps between the ranges: tab and LF are written
// as they are, CR gets its own reference.
bool IsPercentEscaped(unsigned char byte)
{
   return (byte >= 0x01 && byte <= 0x08) || byte == 0x0B || byte == 0x0C ||
          (byte >= 0x0E && byte <= 0x1F);
}

// One bit per byte value, set when the byte must be replaced on output. The table is built on the
// first call and then shared; a function-local static is initialised once even if several threads
// arrive together.
const std::bitset<256>& EscapeTable()
{
   static const std::bitset<256> table = [] {
      std::bitset<256> bits;
      for (const Entity& entity : entities) {
         bits.set(static_cast<unsigned char>(entity.byte));
      }
      bits.set('\r');
      for (int byte = 0; byte < 256; ++byte) {
         if (IsPercentEscaped(static_cast<unsigned char>(byte))) {
            bits.set(byte);
         }
      }
      return bits;
   }();
   return table;
}

// EscapeText asks for a replacement only when a byte's bit is set, so an entity missing from the
// table would go out unescaped. The DocumentImpl constructor asserts this check.
bool EscapeTableAgrees()
{
   for (const Entity& entity : entities) {
      if (!EscapeTable().test(static_cast<unsigned char>(entity.byte))) {
         return false;
      }
   }
   return true;
}

// The text that stands for a byte of the escape table; percent is the
// room for a "%xx" form.
const char* EscapedByte(unsigned char byte, char (&percent)[4])
{
   for (const Entity& entity : entities) {
      if (static_cast<unsigned char>(entity.byte) == byte) {
         return entity.text;
      }
   }
   if (byte == '\r') {
      return carriageReturnReference;
   }
   // What is neither an entity nor CR is a control byte: 0x1B has the high digit 1 and the low
   // digit b, giving "%1b". The result then points into the caller's array and is valid only as
   // long as that array.
   static const char hexDigits[] = "0123456789abcdef";
   percent[0] = '%';
   percent[1] = hexDigits[byte >> 4];
   percent[2] = hexDigits[byte & 0xF];
   percent[3] = '\0';
   return percent;
}

// Hands each stretch of the text that needs no escape to run(data, length)
// and the text of each byte that does to escaped(text), in order.
template <class Run, class Escaped>
void EscapeText(const std::string& text, const Run& run, const Escaped& escaped)
{
   // For the text a&b, run receives "a", escaped receives "&amp;" and run receives "b".
   const std::bitset<256>& table = EscapeTable();
   size_t runStart = 0;
   for (size_t i = 0; i < text.size(); ++i) {
      // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then become a huge bitset
      // index.
      unsigned char byte = static_cast<unsigned char>(text[i]);
      if (!table.test(byte)) {
         continue;
      }
      // An escaped byte at the start, or directly after another one, leaves an empty stretch, for
      // which run is not called.
      if (i > runStart) {
         run(text.data() + runStart, i - runStart);
      }
      char percent[4];
      escaped(EscapedByte(byte, percent));
      runStart = i + 1;
   }
   // The tail after the last escaped byte, or the whole text if nothing needed an escape.
   if (text.size() > runStart) {
      run(text.data() + runStart, text.size() - runStart);
   }
}

// Returns null for a null node and for other node types. Walks up the tree rely on this to stop at
// the document or at the top of a detached subtree.
ElementNodeImpl* AsElement(NodeImpl* node)
{
   if (node == nullptr || node->GetNodeType() != ELEMENT_NODE) {
      return nullptr;
   }
   return dynamic_cast<ElementNodeImpl*>(node);
}

// Name of the attribute that declares a prefix: "a" gives "xmlns:a", and the empty prefix gives
// "xmlns", the default namespace.
std::string NamespaceKey(const std::string& prefix)
{
   return prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix;
}

// Compares local names only, whatever the prefix. The search includes the first node itself, so
// callers pass the node after their own when they want siblings.
ElementNode* FindByName(NodeImpl* first, const std::string& localName)
{
   for (NodeImpl* node = first; node != nullptr; node = node->GetNextSiblingImpl()) {
      ElementNodeImpl* element = AsElement(node);
      if (element != nullptr && element->GetName() == localName) {
         return element;
      }
   }
   return nullptr;
}

// Namespace declarations in scope at the parent, innermost binding first found.
std::map<std::string, std::string> AncestorBindings(NodeImpl* parent)
{
   std::map<std::string, std::string> bindings;
   for (ElementNodeImpl* element = AsElement(parent); element != nullptr;
        element = AsElement(element->GetParentImpl())) {
      std::map<std::string, std::string> attributes;
      element->GetAttributes(attributes);
      for (const auto& attribute : attributes) {
         const std::string& name = attribute.first;
         if (name == "xmlns" || name.compare(0, 6, "xmlns:") == 0) {
            // The walk goes from the inside out and emplace keeps an existing entry, so an inner
            // declaration wins over an outer one for the same prefix.
            bindings.emplace(name, attribute.second);
         }
      }
   }
   return bindings;
}

// Finds the first sibling, starting with first, whose local name and namespace both match. The
// cheap name test comes before any namespace work, and parent is where inherited declarations are
// looked up.
ElementNode* FindByExpandedName(NodeImpl* first, NodeImpl* parent, const ExpandedName& name)
{
   const std::string& uri = name.first;
   bool bindingsComputed = false;
   std::map<std::string, std::string> bindings;
   for (NodeImpl* node = first; node != nullptr; node = node->GetNextSiblingImpl()) {
      ElementNodeImpl* element = AsElement(node);
      if (element == nullptr || element->GetName() != name.second) {
         continue;
      }
      std::string key = NamespaceKey(element->GetPrefix());
      std::string own;
      if (element->GetAttribute(key, own)) {
         // A declaration on the element itself hides inherited ones for the same prefix, so a
         // mismatch rules the element out without asking the ancestors.
         if (own == uri) {
            return element;
         }
         continue;
      }
      if (uri.empty() && element->GetPrefix().empty()) {
         return element;
      }
      // All siblings inherit the same declarations, so one walk up the ancestors serves the whole
      // search, and it is made only when some candidate needs it.
      if (!bindingsComputed) {
         bindings = AncestorBindings(parent);
         bindingsComputed = true;
      }
      auto binding = bindings.find(key);
      // An undeclared prefix counts as the empty namespace, as it does in GetExpandedName.
      const std::string inherited = binding == bindings.end() ? std::string() : binding->second;
      if (inherited == uri) {
         return element;
      }
   }
   return nullptr;
}

} // namespace

// The dynamic_cast is required because Node is a virtual base of NodeImpl, which rules out a
// static_cast. Null, or a node not built on NodeImpl, trips the assert.
NodeImpl* ToNodeImpl(Node* node)
{
   NodeImpl* impl = dynamic_cast<NodeImpl*>(node);
   LATTIX_ASSERT(impl != nullptr);
   return impl;
}

// Frees children from the last to the first so that a long sibling chain is not
// released recursively.
NodeImpl::~NodeImpl()
{
   // With children A, B and C, clearing B's next link releases C, clearing A's releases B, and
   // firstChild_ releases A at the end. Each node has already lost its own next link when it is
   // released. A child that is still referenced elsewhere lives on as a detached node with no
   // parent or siblings.
   NodeImpl* child = lastChild_;
   while (child != nullptr) {
      NodeImpl* previous = child->previousSibling_;
      child->parent_ = nullptr;
      child->previousSibling_ = nullptr;
      child->nextSibling_ = nullptr;
      child = previous;
   }
   lastChild_ = nullptr;
   firstChild_ = nullptr;
}

Node* NodeImpl::GetParent() const { return parent_; }
Node* NodeImpl::GetFirstChild() const { return firstChild_.Get(); }
Node* NodeImpl::GetLastChild() const { return lastChild_; }
Node* NodeImpl::GetNextSibling() const { return nextSibling_.Get(); }
Node* NodeImpl::GetPreviousSibling() const { return previousSibling_; }

void NodeImpl::AppendChild(Node* child) { Link(child, nullptr, Place::APPEND); }

void NodeImpl::InsertAfter(Node* newChild, Node* referenceChild)
{
   Link(newChild, referenceChild, Place::AFTER);
}

void NodeImpl::InsertBefore(Node* newChild, Node* referenceChild)
{
   Link(newChild, referenceChild, Place::BEFORE);
}

// Does the work of all three insertions. The reference child must already belong to this node; for
// APPEND it is ignored and may be null.
void NodeImpl::Link(Node* newChild, Node* referenceChild, Place place)
{
   // These references keep the nodes alive while links change: removing the child from its old
   // parent drops the link that owned it, which may have been the last one.
   Lattix::Ref<NodeImpl> self(this);
   Lattix::Ref<NodeImpl> child(ToNodeImpl(newChild));
   Lattix::Ref<NodeImpl> reference;
   if (place != Place::APPEND) {
      reference = ToNodeImpl(referenceChild);
      LATTIX_ASSERT(reference->parent_ == this);
   }
   // Must come before the removal below, so that a refused child throws while it is still in its
   // old place.
   ValidateChild(child.Get());
   // A node has one parent at most, so inserting a node that is already in a tree moves it.
   if (child->parent_ != nullptr) {
      child->parent_->RemoveChild(child.Get());
   }
   child->parent_ = this;
   switch (place) {
   case Place::APPEND:
      child->previousSibling_ = lastChild_;
      child->nextSibling_ = nullptr;
      if (lastChild_ != nullptr) {
         lastChild_->nextSibling_ = child;
      } else {
         firstChild_ = child;
      }
      lastChild_ = child.Get();
      break;
   case Place::AFTER:
      child->previousSibling_ = reference.Get();
      // The child takes over the following sibling before the reference lets go of it; in the
      // other order the rest of the chain would lose its owner. Inserting B after A in A, C gives
      // B the links A and C, then sets C's previous and A's next link to B.
      child->nextSibling_ = reference->nextSibling_;
      if (reference->nextSibling_) {
         reference->nextSibling_->previousSibling_ = child.Get();
      } else {
         lastChild_ = child.Get();
      }
      reference->nextSibling_ = child;
      break;
   case Place::BEFORE:
      // The child becomes an owner of the reference before the previous sibling, or firstChild_,
      // is switched from the reference to the child.
      child->nextSibling_ = reference;
      child->previousSibling_ = reference->previousSibling_;
      if (reference->previousSibling_ != nullptr) {
         reference->previousSibling_->nextSibling_ = child;
      } else {
         firstChild_ = child;
      }
      reference->previousSibling_ = child.Get();
      break;
   }
   // Runs after the links are complete, so an override sees the child in its final place.
   OnChildAdded(child.Get());
}

// Unlinks a direct child; a node with another parent trips the assert. Children of the removed
// node stay attached to it.
void NodeImpl::RemoveChild(Node* node)
{
   // Relinking the neighbours below drops the tree's owning reference, so this one keeps the child
   // alive until the hook has run.
   Lattix::Ref<NodeImpl> child(ToNodeImpl(node));
   LATTIX_ASSERT(child->parent_ == this);
   NodeImpl* previous = child->previousSibling_;
   // Copied before the child's link is cleared, because that link is what owns the rest of the
   // sibling chain.
   Lattix::Ref<NodeImpl> next = child->nextSibling_;
   if (next) {
      next->previousSibling_ = previous;
   } else {
      lastChild_ = previous;
   }
   if (previous != nullptr) {
      previous->nextSibling_ = next;
   } else {
      firstChild_ = next;
   }
   child->nextSibling_ = nullptr;
   child->previousSibling_ = nullptr;
   child->parent_ = nullptr;
   OnChildRemoved(child.Get());
}

// Nodes that keep no record of particular children need no hook; DocumentImpl overrides both.
void NodeImpl::OnChildAdded(NodeImpl*) {}
void NodeImpl::OnChildRemoved(NodeImpl*) {}

// A negative indent turns formatting off for the whole subtree, while 0 starts formatted output at
// the left margin.
void NodeImpl::Write(Lattix::Writer* writer) { WriteTo(writer, -1); }
void NodeImpl::WriteIndented(Lattix::Writer* writer) { WriteTo(writer, 0); }

void NodeImpl::WriteChildren(Lattix::Writer* writer, int indent)
{
   for (NodeImpl* child = firstChild_.Get(); child != nullptr; child = child->GetNextSiblingImpl()) {
      child->WriteTo(writer, indent);
   }
}

ElementNode* NodeImpl::FindChildElement(const std::string& localName) const
{
   return FindByName(firstChild_.Get(), localName);
}

ElementNode* NodeImpl::FindNextSiblingElement(const std::string& localName) const
{
   return FindByName(nextSibling_.Get(), localName);
}

ElementNode* NodeImpl::FindChildElementNS(const ExpandedName& name) const
{
   // The search takes a mutable parent but only reads its attributes, so the cast does not break
   // this method's const promise.
   return FindByExpandedName(firstChild_.Get(), const_cast<NodeImpl*>(this), name);
}

ElementNode* NodeImpl::FindNextSiblingElementNS(const ExpandedName& name) const
{
   // Siblings do not inherit each other's declarations, so the lookup starts from the shared
   // parent and not from this node.
   return FindByExpandedName(nextSibling_.Get(), parent_, name);
}

// ---- Document

DocumentImpl::DocumentImpl() { LATTIX_ASSERT(EscapeTableAgrees()); }

// Drops the document's extra reference to the root before the base destructor takes the child list
// apart.
DocumentImpl::~DocumentImpl() { rootElement_ = nullptr; }

ElementNode* DocumentImpl::GetRootElement() const { return rootElement_.Get(); }

// Replaces the root in its old position: with comment, root, comment, the new root lands between
// the two comments. Null just removes the present root.
void DocumentImpl::SetRootElement(ElementNode* element)
{
   Lattix::Ref<NodeImpl> next;
   if (rootElement_) {
      // Read before the removal, which clears the old root's sibling link. The removal itself must
      // precede the insertion, since ValidateChild refuses a second root.
      next = ToNodeImpl(rootElement_.Get())->GetNextSiblingImpl();
      RemoveChild(rootElement_.Get());
   }
   if (element == nullptr) {
      return;
   }
   if (next) {
      InsertBefore(element, next.Get());
   } else {
      AppendChild(element);
   }
}

// Admits comments, processing instructions and a single element; anything else throws before the
// tree is changed.
void DocumentImpl::ValidateChild(NodeImpl* child)
{
   switch (child->GetNodeType()) {
   case DOCUMENT_NODE:
      throw Lattix::InvalidArgumentException("DocumentNode cannot have document node as child");
   case TEXT_NODE:
      throw Lattix::InvalidArgumentException("DocumentNode cannot have text node children");
   case CDATA_SECTION_NODE:
      throw Lattix::InvalidArgumentException("DocumentNode cannot have CData node children");
   case ELEMENT_NODE:
      if (rootElement_) {
         throw Lattix::InvalidArgumentException("Document's Root Element Node already set");
      }
      return;
   case COMMENT_NODE:
   case PROCESSING_INSTRUCTION_NODE:
      return;
   default:
      LATTIX_NOT_REACHED();
   }
}

void DocumentImpl::OnChildAdded(NodeImpl* child)
{
   ElementNodeImpl* element = AsElement(child);
   if (element != nullptr) {
      // ValidateChild has already refused a second element by the time this hook runs.
      LATTIX_ASSERT(!rootElement_);
      rootElement_ = element;
   }
}

// Keeps rootElement_ in step even when the root is taken out through plain RemoveChild, or is
// moved to another parent by Link.
void DocumentImpl::OnChildRemoved(NodeImpl* child)
{
   ElementNodeImpl* element = AsElement(child);
   if (element != nullptr) {
      LATTIX_ASSERT(rootElement_.Get() == element);
      rootElement_ = nullptr;
   }
}

void DocumentImpl::WriteTo(Lattix::Writer* writer, int indent)
{
   // Checked first, so that a document without a root throws before a single byte is written.
   if (!rootElement_) {
      throw Lattix::InvalidStateException("No root - no doc.");
   }
   // The declaration depends on the version: an encoding set without a version is not written.
   if (!version_.empty()) {
      WriteLiteral(writer, "<?xml version=\"");
      WriteString(writer, version_);
      WriteLiteral(writer, "\"");
      if (!encoding_.empty()) {
         WriteLiteral(writer, " encoding=\"");
         WriteString(writer, encoding_);
         WriteLiteral(writer, "\"");
      }
      WriteLiteral(writer, "?>\n");
   }
   for (NodeImpl* child = GetFirstChildImpl(); child != nullptr; child = child->GetNextSiblingImpl()) {
      // Each top-level node ends with a newline, in unformatted output too.
      child->WriteTo(writer, indent);
      WriteLiteral(writer, "\n");
   }
}

// ---- Element

ElementNodeImpl::ElementNodeImpl(const std::string& prefix, const std::string& name)
   : ElementNodeImpl(prefix, name, -1, -1)
{
}

ElementNodeImpl::ElementNodeImpl(const std::string& prefix, const std::string& name,
                                 int32_t line, int32_t column)
   : prefix_(prefix), name_(name), line_(line), column_(column)
{
}

void ElementNodeImpl::AppendElement(ElementNode* element) { AppendChild(element); }
void ElementNodeImpl::AppendText(TextNode* text) { AppendChild(text); }

std::string ElementNodeImpl::GetQualifiedName() const
{
   return prefix_.empty() ? name_ : prefix_ + ":" + name_;
}

ExpandedName ElementNodeImpl::GetExpandedName() const
{
   std::string uri;
   // The result is not checked because a failed lookup leaves uri empty, which stands for no
   // namespace.
   LookupNamespace(prefix_, uri);
   return ExpandedName(uri, name_);
}

// The output is written only when the attribute exists; otherwise value keeps what the caller put
// there.
bool ElementNodeImpl::GetAttribute(const std::string& name, std::string& value) const
{
   if (!attributes_) {
      return false;
   }
   auto found = attributes_->find(name);
   if (found == attributes_->end()) {
      return false;
   }
   value = found->second;
   return true;
}

// Resolves each attribute's prefix in turn, so the cost grows with the number of attributes. With
// xmlns:a bound to urn:x, the attribute a:id matches the pair (urn:x, id).
bool ElementNodeImpl::GetAttributeNS(const ExpandedName& name, std::string& value) const
{
   if (!attributes_) {
      return false;
   }
   for (const auto& attribute : *attributes_) {
      const std::string& qualified = attribute.first;
      size_t colon = qualified.find(':');
      std::string uri;
      std::string localName = qualified;
      // The default namespace does not apply to attributes, so a name without a colon keeps the
      // empty uri and xmlns is not looked up for it.
      if (colon != std::string::npos) {
         localName = qualified.substr(colon + 1);
         LookupNamespace(qualified.substr(0, colon), uri);
      }
      if (uri == name.first && localName == name.second) {
         value = attribute.second;
         return true;
      }
   }
   return false;
}

void ElementNodeImpl::GetAttributes(std::map<std::string, std::string>& attributes) const
{
   if (attributes_) {
      attributes = *attributes_;
   } else {
      // Replaces the caller's map in this case too, so no entries from an earlier call remain.
      attributes.clear();
   }
}

// Overwrites an existing value. Namespace declarations are stored here as ordinary attributes, so
// setting "xmlns:a" changes how prefixes resolve in the whole subtree.
void ElementNodeImpl::SetAttribute(const std::string& name, const std::string& value)
{
   if (!attributes_) {
      attributes_.reset(new std::map<std::string, std::string>());
   }
   (*attributes_)[name] = value;
}

// Returns whether the attribute was present. Removing the last one leaves an empty map, which
// gives the same results as having no map.
bool ElementNodeImpl::RemoveAttribute(const std::string& name)
{
   return attributes_ && attributes_->erase(name) > 0;
}

// Starts at this element, so the nearest declaration wins, and ends where the parent is no
// element. On failure uri is left unchanged.
bool ElementNodeImpl::LookupNamespace(const std::string& prefix, std::string& uri) const
{
   const std::string key = NamespaceKey(prefix);
   for (const ElementNodeImpl* element = this; element != nullptr;
        element = AsElement(element->GetParentImpl())) {
      if (element->GetAttribute(key, uri)) {
         return true;
      }
   }
   return false;
}

void ElementNodeImpl::ValidateChild(NodeImpl* child)
{
   int type = child->GetNodeType();
   if (type == DOCUMENT_NODE || type == PROCESSING_INSTRUCTION_NODE) {
      throw Lattix::InvalidArgumentException("Elements cannot have document or PI children.");
   }
}

// Attributes come out sorted by qualified name, the order of the map, and not in the order they
// were set.
void ElementNodeImpl::WriteTo(Lattix::Writer* writer, int indent)
{
   WriteIndentation(writer, indent);
   const std::string qualifiedName = GetQualifiedName();
   WriteLiteral(writer, "<");
   WriteString(writer, qualifiedName);
   if (attributes_) {
      for (const auto& attribute : *attributes_) {
         WriteLiteral(writer, " ");
         WriteString(writer, attribute.first);
         WriteLiteral(writer, "=\"");
         // The escape covers both quote characters, so a value cannot end the quoted attribute
         // early.
         WriteEscapedText(writer, attribute.second);
         WriteLiteral(writer, "\"");
      }
   }
   NodeImpl* first = GetFirstChildImpl();
   if (first == nullptr) {
      WriteLiteral(writer, "/>");
      return;
   }
   WriteLiteral(writer, ">");
   int firstType = first->GetNodeType();
   // The first child decides the layout. Text or CDATA in front means that added line breaks would
   // become part of the content, so such an element is written on one line.
   bool formatted = indent >= 0 && (firstType == ELEMENT_NODE || firstType == COMMENT_NODE);
   if (formatted) {
      for (NodeImpl* child = first; child != nullptr; child = child->GetNextSiblingImpl()) {
         WriteLiteral(writer, "\n");
         // At indent 0, an element a holding an empty element b gives three lines: the start tag,
         // b indented by two spaces, and the end tag at the margin.
         child->WriteTo(writer, indent + 1);
      }
      WriteLiteral(writer, "\n");
      WriteIndentation(writer, indent);
   } else {
      // Passing -1 switches formatting off for all descendants, not just for the direct children.
      WriteChildren(writer, -1);
   }
   WriteLiteral(writer, "</");
   WriteString(writer, qualifiedName);
   WriteLiteral(writer, ">");
}

// ---- Text, CDATA, comment, processing instruction

void TextNodeImpl::AppendData(const char* data, int length)
{
   // A negative length would turn into a huge size in the cast. The data needs no terminating NUL,
   // and repeated calls build up the text piece by piece.
   if (length > 0) {
      text_.append(data, static_cast<size_t>(length));
   }
}

void TextNodeImpl::ValidateChild(NodeImpl*)
{
   throw Lattix::InvalidArgumentException("Cannot add child to text node.");
}

void TextNodeImpl::WriteTo(Lattix::Writer* writer, int) { WriteEscapedText(writer, text_); }

// WriteTo depends on this rule, as it treats each child as a text node.
void CDataNodeImpl::ValidateChild(NodeImpl* child)
{
   if (child->GetNodeType() != TEXT_NODE) {
      throw Lattix::InvalidArgumentException("Cannot add non-text child to CData node.");
   }
}

void CDataNodeImpl::WriteTo(Lattix::Writer* writer, int)
{
   WriteLiteral(writer, "<![CDATA[");
   for (NodeImpl* child = GetFirstChildImpl(); child != nullptr; child = child->GetNextSiblingImpl()) {
      // Written without escaping, because entity references are not expanded inside a CDATA
      // section.
      WriteString(writer, dynamic_cast<TextNodeImpl*>(child)->GetText());
   }
   WriteLiteral(writer, "]]>");
}

void CommentNodeImpl::ValidateChild(NodeImpl*)
{
   throw Lattix::InvalidArgumentException("Cannot add child to Comment node.");
}

// Indents itself in formatted output, as elements do; the caller supplies the line breaks.
void CommentNodeImpl::WriteTo(Lattix::Writer* writer, int indent)
{
   WriteIndentation(writer, indent);
   WriteLiteral(writer, "<!--");
   WriteString(writer, text_);
   WriteLiteral(writer, "-->");
}

void ProcessingInstructionNodeImpl::ValidateChild(NodeImpl*)
{
   throw Lattix::InvalidArgumentException("Cannot add child to PI node.");
}

// Takes no indentation: elements refuse processing instructions, so these stand at the top level
// of a document.
void ProcessingInstructionNodeImpl::WriteTo(Lattix::Writer* writer, int)
{
   WriteLiteral(writer, "<?");
   WriteString(writer, target_);
   WriteLiteral(writer, " ");
   WriteString(writer, data_);
   WriteLiteral(writer, "?>");
}

// ---- Free functions

void CreateDocument(Lattix::Ref<Document>& document) { document = new DocumentImpl(); }

void CreateElementNode(const std::string& prefix, const std::string& localName,
                       Lattix::Ref<ElementNode>& element)
{
   element = new ElementNodeImpl(prefix, localName);
}

void CreateTextNode(Lattix::Ref<TextNode>& text) { text = new TextNodeImpl(); }

// Shares the walk in EscapeText with AppendEscapedText, so both produce the same text and differ
// only in where it goes.
void WriteEscapedText(Lattix::Writer* writer, const std::string& text)
{
   EscapeText(
      text, [writer](const char* data, size_t length) { writer->Write(data, static_cast<int32_t>(length)); },
      [writer](const char* escaped) { WriteLiteral(writer, escaped); });
}

// Adds to what out already holds and does not clear it first.
void AppendEscapedText(std::string& out, const std::string& text)
{
   EscapeText(
      text, [&out](const char* data, size_t length) { out.append(data, length); },
      [&out](const char* escaped) { out += escaped; });
}

// The attribute names are compared literally, prefix included, without resolving the namespace.
// Only the values "true" and "1" count.
bool IsElementNil(const ElementNode* element)
{
   for (const char* name : {"xsi:nil", "xsi:null"}) {
      std::string value;
      if (element->GetAttribute(name, value) && (value == "true" || value == "1")) {
         return true;
      }
   }
   return false;
}

// Looks from the given node onwards, itself included, and passes over nil elements as if they were
// absent. The two functions below therefore do not show nil elements to their callers.
ElementNode* SkipToElement(Node* node)
{
   for (; node != nullptr; node = node->GetNextSibling()) {
      if (node->GetNodeType() != ELEMENT_NODE) {
         continue;
      }
      ElementNode* element = dynamic_cast<ElementNode*>(node);
      if (!IsElementNil(element)) {
         return element;
      }
   }
   return nullptr;
}

// A null node gives null, so calls can be chained without a check at each step.
ElementNode* GetFirstChildElement(Node* node)
{
   return node == nullptr ? nullptr : SkipToElement(node->GetFirstChild());
}

ElementNode* GetNextSiblingElement(Node* node)
{
   return node == nullptr ? nullptr : SkipToElement(node->GetNextSibling());
}

} // namespace Xml
} // namespace Lattix

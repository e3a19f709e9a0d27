/*
 * Declares the concrete nodes of the XML tree, with the linking, searching and output logic shared
 * in one base class. Each node type adds its content and two decisions: ValidateChild says which
 * children it takes, and WriteTo how it is written. The base calls ValidateChild and the child
 * hooks itself, so a new node type does not touch the links. Node is a virtual base so that a
 * node's public interface and the shared implementation meet in a single Node object.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"

namespace Lattix {
namespace Xml {

// Owns the tree links: a parent owns its first child, each child its next sibling.
class NodeImpl : public virtual Node, public Lattix::ObjectImpl {
public:
   ~NodeImpl() override;

   Node* GetParent() const override;
   Node* GetFirstChild() const override;
   Node* GetLastChild() const override;
   Node* GetNextSibling() const override;
   Node* GetPreviousSibling() const override;
   void AppendChild(Node* child) override;
   void InsertAfter(Node* newChild, Node* referenceChild) override;
   void InsertBefore(Node* newChild, Node* referenceChild) override;
   void RemoveChild(Node* child) override;
   void Write(Lattix::Writer* writer) override;
   void WriteIndented(Lattix::Writer* writer) override;
   ElementNode* FindChildElement(const std::string& localName) const override;
   ElementNode* FindNextSiblingElement(const std::string& localName) const override;
   ElementNode* FindChildElementNS(const ExpandedName& name) const override;
   ElementNode* FindNextSiblingElementNS(const ExpandedName& name) const override;

   // These variants return the implementation type directly, which spares tree walks the
   // dynamic_cast in ToNodeImpl.
   NodeImpl* GetParentImpl() const { return parent_; }
   NodeImpl* GetFirstChildImpl() const { return firstChild_.Get(); }
   NodeImpl* GetLastChildImpl() const { return lastChild_; }
   NodeImpl* GetNextSiblingImpl() const { return nextSibling_.Get(); }

   // A negative indent means no added whitespace; otherwise it is the nesting level, at two spaces
   // each.
   virtual void WriteTo(Lattix::Writer* writer, int indent) = 0;
   // Refuses a child by throwing. It is called before any link changes, so it must not assume that
   // the child is already detached from an old parent.
   virtual void ValidateChild(NodeImpl* child) = 0;
   virtual void OnChildAdded(NodeImpl* child);
   // Called once the child is unlinked and its parent is null. Destroying the parent does not call
   // it.
   virtual void OnChildRemoved(NodeImpl* child);

protected:
   NodeImpl() = default;
   void WriteChildren(Lattix::Writer* writer, int indent);

private:
   // Says where Link puts the new child; only AFTER and BEFORE use the reference child.
   enum class Place { APPEND, AFTER, BEFORE };
   void Link(Node* newChild, Node* referenceChild, Place place);

   Lattix::Ref<NodeImpl> firstChild_;
   // The last-child, previous-sibling and parent links are plain pointers, since owning links
   // backwards or upwards would form cycles that are never released. Link, RemoveChild and the
   // destructor must keep them in step with the owning links.
   NodeImpl* lastChild_ = nullptr;
   Lattix::Ref<NodeImpl> nextSibling_;
   NodeImpl* previousSibling_ = nullptr;
   NodeImpl* parent_ = nullptr;
};

NodeImpl* ToNodeImpl(Node* node);

// Holds at most one element among its children, next to any comments and processing instructions.
class DocumentImpl : public virtual Document, public NodeImpl {
public:
   DocumentImpl();
   ~DocumentImpl() override;

   int GetNodeType() const override { return DOCUMENT_NODE; }
   ElementNode* GetRootElement() const override;
   void SetRootElement(ElementNode* element) override;
   const std::string& GetVersion() const override { return version_; }
   void SetVersion(const std::string& version) override { version_ = version; }
   const std::string& GetEncoding() const override { return encoding_; }
   void SetEncoding(const std::string& encoding) override { encoding_ = encoding; }

   void WriteTo(Lattix::Writer* writer, int indent) override;
   void ValidateChild(NodeImpl* child) override;
   void OnChildAdded(NodeImpl* child) override;
   void OnChildRemoved(NodeImpl* child) override;

private:
   // Refers to a node that is also in the child list. The child hooks set and clear it, so code
   // that changes the root goes through the tree operations and does not assign it directly.
   Lattix::Ref<ElementNode> rootElement_;
   // When empty, no XML declaration is written, whatever the encoding.
   std::string version_;
   std::string encoding_;
};

// Namespaces are not stored but resolved from xmlns attributes on each query, so moving an element
// or changing its prefix can change its expanded name.
class ElementNodeImpl : public ElementNode, public NodeImpl {
public:
   ElementNodeImpl(const std::string& prefix, const std::string& name);
   ElementNodeImpl(const std::string& prefix, const std::string& name, int32_t line,
                   int32_t column);

   int GetNodeType() const override { return ELEMENT_NODE; }
   void AppendElement(ElementNode* element) override;
   void AppendText(TextNode* text) override;
   const std::string& GetPrefix() const override { return prefix_; }
   void SetPrefix(const std::string& prefix) override { prefix_ = prefix; }
   const std::string& GetName() const override { return name_; }
   void SetName(const std::string& name) override { name_ = name; }
   std::string GetQualifiedName() const override;
   ExpandedName GetExpandedName() const override;
   int32_t GetLine() const override { return line_; }
   int32_t GetColumn() const override { return column_; }
   bool GetAttribute(const std::string& name, std::string& value) const override;
   bool GetAttributeNS(const ExpandedName& name, std::string& value) const override;
   void GetAttributes(std::map<std::string, std::string>& attributes) const override;
   void SetAttribute(const std::string& name, const std::string& value) override;
   bool RemoveAttribute(const std::string& name) override;
   bool LookupNamespace(const std::string& prefix, std::string& uri) const override;

   void WriteTo(Lattix::Writer* writer, int indent) override;
   void ValidateChild(NodeImpl* child) override;

private:
   // Null until the first attribute is set, so readers must check it. Keys are qualified names
   // such as "a:id".
   std::unique_ptr<std::map<std::string, std::string>> attributes_;
   std::string prefix_;
   std::string name_;
   // Position passed at construction; both values are -1 when the element was created without one.
   int32_t line_;
   int32_t column_;
};

// A leaf that refuses children of any kind.
class TextNodeImpl : public TextNode, public NodeImpl {
public:
   TextNodeImpl() = default;
   explicit TextNodeImpl(const std::string& text) : text_(text) {}

   int GetNodeType() const override { return TEXT_NODE; }
   const std::string& GetText() const override { return text_; }
   void SetText(const std::string& text) override { text_ = text; }
   void AppendData(const char* data, int length) override;

   void WriteTo(Lattix::Writer* writer, int indent) override;
   void ValidateChild(NodeImpl* child) override;

private:
   // Held unescaped; the escaping takes place in WriteTo, so GetText returns the plain characters.
   std::string text_;
};

// The section's text lives in text-node children.
class CDataNodeImpl : public CDataNode, public NodeImpl {
public:
   int GetNodeType() const override { return CDATA_SECTION_NODE; }
   // Ignores the indent, because whitespace added around the section would count as content of the
   // parent.
   void WriteTo(Lattix::Writer* writer, int indent) override;
   void ValidateChild(NodeImpl* child) override;
};

// A leaf that may stand in a document or an element.
class CommentNodeImpl : public CommentNode, public NodeImpl {
public:
   explicit CommentNodeImpl(const std::string& text) : text_(text) {}

   int GetNodeType() const override { return COMMENT_NODE; }
   const std::string& GetText() const override { return text_; }
   void SetText(const std::string& text) override { text_ = text; }

   void WriteTo(Lattix::Writer* writer, int indent) override;
   void ValidateChild(NodeImpl* child) override;

private:
   std::string text_;
};

// A leaf that a document accepts and an element refuses.
class ProcessingInstructionNodeImpl : public ProcessingInstructionNode, public NodeImpl {
public:
   ProcessingInstructionNodeImpl(const std::string& target, const std::string& data)
      : target_(target), data_(data) {}

   int GetNodeType() const override { return PROCESSING_INSTRUCTION_NODE; }
   const std::string& GetTarget() const override { return target_; }
   void SetTarget(const std::string& target) override { target_ = target; }
   const std::string& GetData() const override { return data_; }
   void SetData(const std::string& data) override { data_ = data; }

   void WriteTo(Lattix::Writer* writer, int indent) override;
   void ValidateChild(NodeImpl* child) override;

private:
   std::string target_;
   // Follows the target after one space, which is written even when this is empty.
   std::string data_;
};

} // namespace Xml
} // namespace Lattix

/*
 * Declares the interfaces of an XML tree, the functions that create its nodes, and helpers for
 * escaping and navigation. Code walks a tree through the general node interface, asks for the node
 * type and then casts to the matching interface. The parser's document handler builds such trees
 * from parse events, and the XML configuration both reads them and builds its own to save.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Lattix {
namespace Xml {

// The type tells which interface a node can be cast to: the configuration loader tests for
// ELEMENT_NODE before it uses ElementNode, and for TEXT_NODE before TextNode.
enum NodeType {
   DOCUMENT_NODE = 0,
   TEXT_NODE = 1,
   CDATA_SECTION_NODE = 2,
   COMMENT_NODE = 3,
   ELEMENT_NODE = 4,
   PROCESSING_INSTRUCTION_NODE = 5,
};

// Namespace URI, then local name.
typedef std::pair<std::string, std::string> ExpandedName;

class ElementNode;

// The derived interfaces inherit this one virtually, so a class that joins several of them has a
// single Node base. For the same reason a Node pointer can be turned into a derived one only by
// dynamic_cast; static_cast does not compile across a virtual base.
class Node : public virtual Lattix::Object {
public:
   virtual Node* GetParent() const = 0;
   virtual Node* GetFirstChild() const = 0;
   virtual Node* GetLastChild() const = 0;
   // Null after the last sibling, which is what ends the loops over children.
   virtual Node* GetNextSibling() const = 0;
   virtual Node* GetPreviousSibling() const = 0;
   virtual void AppendChild(Node* child) = 0;
   virtual void InsertAfter(Node* newChild, Node* referenceChild) = 0;
   virtual void InsertBefore(Node* newChild, Node* referenceChild) = 0;
   virtual void RemoveChild(Node* child) = 0;
   virtual int GetNodeType() const = 0;
   virtual void Write(Lattix::Writer* writer) = 0;
   virtual void WriteIndented(Lattix::Writer* writer) = 0;
   virtual ElementNode* FindChildElement(const std::string& localName) const = 0;
   virtual ElementNode* FindNextSiblingElement(const std::string& localName) const = 0;
   virtual ElementNode* FindChildElementNS(const ExpandedName& name) const = 0;
   virtual ElementNode* FindNextSiblingElementNS(const ExpandedName& name) const = 0;
};

class Document : public virtual Node {
public:
   virtual ElementNode* GetRootElement() const = 0;
   virtual void SetRootElement(ElementNode* element) = 0;
   virtual const std::string& GetVersion() const = 0;
   virtual void SetVersion(const std::string& version) = 0;
   virtual const std::string& GetEncoding() const = 0;
   virtual void SetEncoding(const std::string& encoding) = 0;
};

class TextNode;

class ElementNode : public virtual Node {
public:
   virtual void AppendElement(ElementNode* element) = 0;
   virtual void AppendText(TextNode* text) = 0;
   virtual const std::string& GetPrefix() const = 0;
   virtual void SetPrefix(const std::string& prefix) = 0;
   virtual const std::string& GetName() const = 0;
   virtual void SetName(const std::string& name) = 0;
   // The configuration uses this as the node's name, so a prefix stays part of it.
   virtual std::string GetQualifiedName() const = 0;
   virtual ExpandedName GetExpandedName() const = 0;
   virtual int32_t GetLine() const = 0;
   virtual int32_t GetColumn() const = 0;
   // The result tells a missing attribute from an empty one, a difference the configuration relies
   // on for "id".
   virtual bool GetAttribute(const std::string& name, std::string& value) const = 0;
   virtual bool GetAttributeNS(const ExpandedName& name, std::string& value) const = 0;
   virtual void GetAttributes(std::map<std::string, std::string>& attributes) const = 0;
   virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
   virtual bool RemoveAttribute(const std::string& name) = 0;
   virtual bool LookupNamespace(const std::string& prefix, std::string& uri) const = 0;
};

class TextNode : public virtual Node {
public:
   virtual const std::string& GetText() const = 0;
   virtual void SetText(const std::string& text) = 0;
   // Takes a length, so the data need not end in a null character; the document handler extends a
   // text with it piece by piece.
   virtual void AppendData(const char* data, int length) = 0;
};

// Has no text of its own to ask for: the document handler puts the section's characters into a
// text node below it.
class CDataNode : public virtual Node {
};

class CommentNode : public virtual Node {
public:
   virtual const std::string& GetText() const = 0;
   virtual void SetText(const std::string& text) = 0;
};

class ProcessingInstructionNode : public virtual Node {
public:
   virtual const std::string& GetTarget() const = 0;
   virtual void SetTarget(const std::string& target) = 0;
   virtual const std::string& GetData() const = 0;
   virtual void SetData(const std::string& data) = 0;
};

void CreateDocument(Lattix::Ref<Document>& document);
// The name is not split here by the caller's rule: saving a configuration passes an empty prefix
// and the whole name, even one with a colon.
void CreateElementNode(const std::string& prefix, const std::string& localName,
                       Lattix::Ref<ElementNode>& element);
void CreateTextNode(Lattix::Ref<TextNode>& text);

// XML escaping of text and attribute values, shared with the SOAP writer.
void WriteEscapedText(Lattix::Writer* writer, const std::string& text);
// The same escaping, appended to a string.
void AppendEscapedText(std::string& out, const std::string& text);

// True when "xsi:nil" (or else "xsi:null") is "true" or "1".
bool IsElementNil(const ElementNode* element);
// Navigation that passes over text, comments and nil elements.
ElementNode* SkipToElement(Node* node);
// As nil elements are passed over, a walk with these two can see fewer elements than one over
// GetFirstChild and GetNextSibling.
ElementNode* GetFirstChildElement(Node* node);
ElementNode* GetNextSiblingElement(Node* node);

} // namespace Xml
} // namespace Lattix

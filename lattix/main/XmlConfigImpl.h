#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "lattix/main/ConfigBase.h"
#include "lattix/main/XmlNode.h"

namespace Lattix {
namespace Service {

// A configuration whose main tree is an XML document: elements are nodes,
// an element's text is its value, and an "id" attribute is its index.
class XmlConfigImpl : public ConfigBase {
public:
   // Deeper documents are refused as malformed: the conversion recurses per
   // level, and loads run on pool threads with small stacks.
   static constexpr int64_t kMaxConfigDepth = 64;

   XmlConfigImpl(ConfigBackend* backend, bool parserLimits, bool indent = true);

   void Load() override;
   bool Save() override;
   bool IsScratch() override { return false; }
   bool IsReadOnly() override { return false; }

   const std::string& GetRootElementName() const { return rootElementName_; }

protected:
   ~XmlConfigImpl() override = default;

private:
   // False when the file cannot be opened in a way that means "no file".
   bool OpenReader(Lattix::Ref<Lattix::Reader>& reader);
   void ParseAndConvert(Lattix::Reader* reader);
   void Convert(Lattix::Xml::Node* xmlNode, Node* parent);
   void ConvertElement(Lattix::Xml::ElementNode* element, Node* parent);
   void ConvertText(const std::string& text, Node* parent);
   Lattix::Ref<Lattix::Xml::ElementNode> BuildElement(Node* node, const std::string& name);

   std::string rootElementName_ = "ConfigRoot";
   bool indent_;
   bool parserLimits_;
   std::unordered_set<std::string> valueSet_;
};

} // namespace Service
} // namespace Lattix

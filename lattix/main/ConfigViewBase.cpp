#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "lattix/main/ConfigBase.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"

namespace Lattix {
namespace Service {

typedef ConfigBase::Node Node;

namespace {

const char notAnInteger[] = "Config Value not an integer";

// Base 10 with leading blanks skipped; trailing characters and values out of
// [minimum, maximum] are refused.
int64_t ParseInteger(const std::string& text, int64_t minimum, int64_t maximum)
{
   const char* start = text.c_str();
   char* end = nullptr;
   errno = 0;
   long long parsed = std::strtoll(start, &end, 10);
   if (end == start || *end != '\0' || errno == ERANGE || parsed < minimum || parsed > maximum) {
      throw Lattix::NumberFormatException(notAnInteger);
   }
   return parsed;
}

bool IsDigits(const std::string& text)
{
   for (char c : text) {
      if (c < '0' || c > '9') {
         return false;
      }
   }
   return true;
}

} // namespace

ConfigBase::ViewBase::ViewBase(const std::string& path, const std::string& separator,
                               Node* mainRoot, Node* defaultsRoot)
   : mainRoot_(mainRoot), defaultsRoot_(defaultsRoot), path_(path), separator_(separator)
{
}

Node* ConfigBase::ViewBase::GetNode()
{
   if (!mainNode_ || !mainNode_->attached) {
      mainNode_ = Find(mainRoot_.Get(), path_);
   }
   return mainNode_.Get();
}

Node* ConfigBase::ViewBase::GetDefaultsNode()
{
   if (!defaultsNode_ || !defaultsNode_->attached) {
      defaultsNode_ = Find(defaultsRoot_.Get(), path_);
   }
   return defaultsNode_.Get();
}

Node* ConfigBase::ViewBase::CreateBelow(const std::string& path)
{
   Node* own = GetNode();
   if (own == nullptr) {
      own = CreatePath(mainRoot_.Get(), path_).first;
      mainNode_ = own;
   }
   return CreatePath(own, path).first;
}

bool ConfigBase::ViewBase::GetText(const std::string& path, std::string& text, bool emptyIsAbsent)
{
   for (Node* base : {GetNode(), GetDefaultsNode()}) {
      Node* node = base == nullptr ? nullptr : Find(base, path);
      if (node != nullptr && node->HasValue()) {
         if (emptyIsAbsent && node->value.GetValue().empty()) {
            return false;
         }
         text = node->value.GetValue();
         return true;
      }
   }
   return false;
}

bool ConfigBase::ViewBase::Get(const std::string& path, std::string& value)
{
   return GetText(path, value, false);
}

bool ConfigBase::ViewBase::Get(const std::string& path, int32_t& value)
{
   std::string text;
   if (!GetText(path, text, true)) {
      return false;
   }
   value = static_cast<int32_t>(ParseInteger(text, INT32_MIN, INT32_MAX));
   return true;
}

bool ConfigBase::ViewBase::Get(const std::string& path, uint32_t& value)
{
   std::string text;
   if (!GetText(path, text, true)) {
      return false;
   }
   value = static_cast<uint32_t>(ParseInteger(text, 0, UINT32_MAX));
   return true;
}

bool ConfigBase::ViewBase::Get(const std::string& path, int64_t& value)
{
   std::string text;
   if (!GetText(path, text, true)) {
      return false;
   }
   value = ParseInteger(text, INT64_MIN, INT64_MAX);
   return true;
}

bool ConfigBase::ViewBase::Get(const std::string& path, bool& value)
{
   std::string text;
   if (!GetText(path, text, true)) {
      return false;
   }
   if (Lattix::CompareNoCase(text, "true") == 0) {
      value = true;
   } else if (Lattix::CompareNoCase(text, "false") == 0) {
      value = false;
   } else {
      throw Lattix::NumberFormatException("Config Value not a boolean");
   }
   return true;
}

bool ConfigBase::ViewBase::Get(const std::string& path, double& value)
{
   std::string text;
   if (!GetText(path, text, true)) {
      return false;
   }
   const char* start = text.c_str();
   char* end = nullptr;
   double parsed = std::strtod(start, &end);
   if (end == start || *end != '\0') {
      throw Lattix::NumberFormatException("Config value not a double");
   }
   value = parsed;
   return true;
}

void ConfigBase::ViewBase::Set(const std::string& path, const std::string& value)
{
   Node* node = CreateBelow(path);
   if (node->HasChildren()) {
      throw Lattix::InvalidArgumentException(Lattix::FormatToString(
         "Config::View::Set failed. Node %1 already has a child.", path));
   }
   SetValue(node, value);
}

void ConfigBase::ViewBase::Set(const std::string& path, int32_t value)
{
   Set(path, Lattix::FormatToString("%1", value));
}

void ConfigBase::ViewBase::Set(const std::string& path, int64_t value)
{
   Set(path, Lattix::FormatToString("%1", value));
}

void ConfigBase::ViewBase::Set(const std::string& path, bool value)
{
   Set(path, std::string(value ? "true" : "false"));
}

void ConfigBase::ViewBase::Set(const std::string& path, double value)
{
   Set(path, Lattix::FormatToString("%1", value));
}

bool ConfigBase::ViewBase::Remove(const std::string& path)
{
   Node* own = GetNode();
   return own != nullptr && ConfigBase::Remove(own, path);
}

bool ConfigBase::ViewBase::Exists(const std::string& path)
{
   for (Node* base : {GetNode(), GetDefaultsNode()}) {
      Node* node = base == nullptr ? nullptr : Find(base, path);
      if (node != nullptr && node->HasValue()) {
         return true;
      }
   }
   return false;
}

bool ConfigBase::ViewBase::GetView(const std::string& path, Lattix::Ref<View>& view)
{
   std::string viewPath = path_ + separator_ + path;
   view = new ViewBase(viewPath, separator_, mainRoot_.Get(), defaultsRoot_.Get());
   return Find(mainRoot_.Get(), viewPath) != nullptr;
}

// Everything written through the new view goes into the defaults tree.
bool ConfigBase::ViewBase::GetDefaultsView(const std::string& path, Lattix::Ref<View>& view)
{
   std::string viewPath = path_ + separator_ + path;
   Lattix::Ref<Node> empty(new Node("", Lattix::Optional<std::string>()));
   view = new ViewBase(viewPath, separator_, defaultsRoot_.Get(), empty.Get());
   return Find(defaultsRoot_.Get(), viewPath) != nullptr;
}

void ConfigBase::ViewBase::Replace(const std::string& path, View* other)
{
   Remove(separator_);
   Node* created = CreateBelow(path);
   ViewBase* source = dynamic_cast<ViewBase*>(other);
   if (source == nullptr) {
      throw Lattix::InvalidArgumentException();
   }
   Node* sourceNode = source->GetNode();
   if (sourceNode != nullptr) {
      CopyFrom(created, sourceNode);
   }
}

void ConfigBase::ViewBase::Merge(View* other, bool keepExisting)
{
   ViewBase* source = dynamic_cast<ViewBase*>(other);
   if (source == nullptr) {
      throw Lattix::InvalidArgumentException();
   }
   Node* own = GetNode();
   LATTIX_ASSERT(own != nullptr);
   Node* sourceNode = source->GetNode();
   if (sourceNode != nullptr) {
      ConfigBase::Merge(own, sourceNode, keepExisting);
   }
}

bool ConfigBase::ViewBase::GetChildren(const std::string& path, std::list<std::string>& children)
{
   children.clear();
   Node* own = GetNode();
   Node* node = own == nullptr ? nullptr : Find(own, path);
   if (node != nullptr) {
      for (const Lattix::Ref<Node>& child : node->children) {
         children.push_back(child->GetDisplayName());
      }
   }
   return !children.empty();
}

bool ConfigBase::ViewBase::GetChildren(const std::string& path, const std::string& name,
                                       std::list<std::string>& children)
{
   children.clear();
   Node* own = GetNode();
   Node* node = own == nullptr ? nullptr : Find(own, path);
   if (node != nullptr) {
      for (const Lattix::Ref<Node>& child : node->children) {
         if (child->name == name) {
            children.push_back(child->GetDisplayName());
         }
      }
   }
   return !children.empty();
}

void ConfigBase::ViewBase::Attach(const std::string& path, Config* config)
{
   if (path.find('/') == std::string::npos) {
      throw Lattix::InvalidArgumentException();
   }
   Lattix::Ref<View> otherRoot;
   config->GetRootView(otherRoot);
   ViewBase* source = dynamic_cast<ViewBase*>(otherRoot.Get());
   if (source == nullptr) {
      throw Lattix::InvalidArgumentException();
   }
   Node* own = GetNode();
   if (own == nullptr) {
      own = CreatePath(mainRoot_.Get(), path_).first;
      mainNode_ = own;
   }
   std::pair<Node*, bool> created = CreatePath(own, path);
   if (!created.second) {
      throw Lattix::AlreadyExistsException();
   }
   MoveFrom(created.first, source->GetMainRoot());
}

// Indexes keep sorting in creation order while they end in four digits.
void ConfigBase::ViewBase::NextIndex(const std::string& path, std::string& index)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      throw Lattix::InvalidArgumentException();
   }
   std::string parentPath = path.substr(0, slash + 1);
   std::string name = path.substr(slash + 1);
   Node* own = GetNode();
   Node* parent = own == nullptr ? nullptr : Find(own, parentPath);
   Node* last = nullptr;
   if (parent != nullptr) {
      for (const Lattix::Ref<Node>& child : parent->children) {
         if (child->name == name) {
            last = child.Get();
         }
      }
   }
   if (last == nullptr) {
      index = "0000";
      return;
   }
   if (!last->index.IsSet()) {
      throw Lattix::InvalidArgumentException();
   }
   const std::string& current = last->index.GetValue();
   std::string digits = current.size() < 4 ? std::string() : current.substr(current.size() - 4);
   if (current.size() < 4 || !IsDigits(digits) || digits == "9999") {
      index = current + "0000";
      return;
   }
   int32_t next = static_cast<int32_t>(std::atoi(digits.c_str())) + 1;
   index = current.substr(0, current.size() - 4) + Lattix::FormatToString("%1", FormatArg(next, "%04d"));
}

} // namespace Service
} // namespace Lattix

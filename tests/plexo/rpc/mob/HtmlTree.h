#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"

// HTML as Python's HTML parser reads it (a child process running
// html_events.py), built into a tree, so that tests check the elements and
// attributes a text introduces rather than its substrings.
namespace HtmlTree {

struct Node {
   // Empty for a text node.
   std::string tag;
   std::string text;
   std::vector<std::pair<std::string, std::string>> attributes;
   std::vector<Node> children;

   // Null when the element has no such attribute.
   const std::string* Attribute(const std::string& name) const
   {
      for (const auto& attribute : attributes) {
         if (attribute.first == name) {
            return &attribute.second;
         }
      }
      return nullptr;
   }
};

struct Document {
   Node root;
   // End tags without their start, elements left open, comments and
   // declarations, a parser that failed.
   std::vector<std::string> problems;
};

inline bool IsVoidElement(const std::string& tag)
{
   static const std::set<std::string> voids = {"br", "input", "meta", "hr", "img", "link", "col", "area", "base"};
   return voids.count(tag) != 0;
}

inline std::string UnescapeField(const std::string& field)
{
   std::string text;
   for (size_t i = 0; i < field.size(); ++i) {
      if (field[i] != '\\' || i + 1 == field.size()) {
         text += field[i];
         continue;
      }
      char next = field[++i];
      text += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
   }
   return text;
}

inline std::vector<std::string> SplitFields(const std::string& line)
{
   std::vector<std::string> fields;
   size_t start = 0;
   while (true) {
      size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) {
         return fields;
      }
      start = tab + 1;
   }
}

class Builder {
public:
   explicit Builder(Document& document) : document_(document) { open_.push_back(&document.root); }

   void Add(const std::vector<std::string>& fields)
   {
      const std::string& kind = fields[0];
      if (kind == "S") {
         Start(fields);
      } else if (kind == "E") {
         End(UnescapeField(fields.at(1)));
      } else if (kind == "D") {
         Node text;
         text.text = UnescapeField(fields.at(1));
         open_.back()->children.push_back(text);
      } else {
         document_.problems.push_back("unexpected " + kind + ": " + UnescapeField(fields.at(1)));
      }
   }

   void Finish()
   {
      for (size_t i = 1; i < open_.size(); ++i) {
         document_.problems.push_back("left open: " + open_[i]->tag);
      }
   }

private:
   void Start(const std::vector<std::string>& fields)
   {
      Node element;
      element.tag = UnescapeField(fields.at(1));
      for (size_t i = 2; i + 1 < fields.size(); i += 2) {
         element.attributes.emplace_back(UnescapeField(fields[i]), UnescapeField(fields[i + 1]));
      }
      open_.back()->children.push_back(element);
      if (!IsVoidElement(element.tag)) {
         open_.push_back(&open_.back()->children.back());
      }
   }

   void End(const std::string& tag)
   {
      if (IsVoidElement(tag)) {
         return;
      }
      if (open_.size() > 1 && open_.back()->tag == tag) {
         open_.pop_back();
         return;
      }
      document_.problems.push_back("unbalanced end: " + tag);
   }

   Document& document_;
   // Pointers stay valid: only the innermost open element gains children.
   std::vector<Node*> open_;
};

inline Document Parse(const std::string& html)
{
   Document document;
   OvoTest::TempDir directory;
   std::string file = directory.Write("page.html", html);
   std::string command = "/usr/bin/python3 " OVO_SOURCE_DIR "/tests/plexo/rpc/mob/html_events.py " + file;
   FILE* pipe = popen(command.c_str(), "r");
   if (pipe == nullptr) {
      document.problems.push_back("python did not start");
      return document;
   }
   Builder builder(document);
   std::string line;
   int character;
   while ((character = std::fgetc(pipe)) != EOF) {
      if (character != '\n') {
         line += static_cast<char>(character);
         continue;
      }
      builder.Add(SplitFields(line));
      line.clear();
   }
   int status = pclose(pipe);
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      document.problems.push_back("python failed");
   }
   builder.Finish();
   return document;
}

// Every element with the tag under the node, in document order.
inline void FindAll(const Node& node, const std::string& tag, std::vector<const Node*>& out)
{
   for (const Node& child : node.children) {
      if (child.tag == tag) {
         out.push_back(&child);
      }
      FindAll(child, tag, out);
   }
}

inline std::vector<const Node*> FindAll(const Node& node, const std::string& tag)
{
   std::vector<const Node*> found;
   FindAll(node, tag, found);
   return found;
}

// The elements directly under the node that have the tag.
inline std::vector<const Node*> Children(const Node& node, const std::string& tag)
{
   std::vector<const Node*> found;
   for (const Node& child : node.children) {
      if (child.tag == tag) {
         found.push_back(&child);
      }
   }
   return found;
}

// The text under the node; a line break element reads as "\n".
inline std::string TextOf(const Node& node)
{
   if (node.tag.empty()) {
      return node.text;
   }
   if (node.tag == "br") {
      return "\n";
   }
   std::string text;
   for (const Node& child : node.children) {
      text += TextOf(child);
   }
   return text;
}

// Every tag and attribute name under the node, as "tag" and "tag@attribute".
inline void CollectNames(const Node& node, std::multiset<std::string>& out)
{
   for (const Node& child : node.children) {
      if (child.tag.empty()) {
         continue;
      }
      out.insert(child.tag);
      for (const auto& attribute : child.attributes) {
         out.insert(child.tag + "@" + attribute.first);
      }
      CollectNames(child, out);
   }
}

} // namespace HtmlTree

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "lattix/main/Exception.h" // MalformedHeaderException
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringUtils.h"

namespace Lattix {
namespace Http {

// One HTTP cookie, read from or written to a Cookie or Set-Cookie field.
class Cookie : public virtual Object {
public:
   virtual std::string GetName() const = 0;
   virtual void SetName(const std::string& name) = 0;
   virtual std::string GetValue() const = 0;
   virtual void SetValue(const std::string& value) = 0;
   // The "$Path" attribute, "/" when there is none.
   virtual std::string GetPath() const = 0;
   // Keeps a path the cookie already has.
   virtual void SetPath(const std::string& path) = 0;
   virtual bool IsHttpOnly() const = 0;
   virtual void SetHttpOnly(bool httpOnly) = 0;
   virtual bool IsSecure() const = 0;
   virtual void SetSecure(bool secure) = 0;
};

// A cookie read from a Set-Cookie value writes itself as a Cookie request
// field; every other cookie as a Set-Cookie response field.
class CookieImpl : public Cookie, public ObjectImpl {
public:
   // Names compare ASCII case-insensitively; an insertion never replaces.
   using AttributeMap = std::map<std::string, std::string, StringUtil::CaseInsensitiveStringLess>;

   CookieImpl() = default;

   std::string GetName() const override { return name_; }
   void SetName(const std::string& name) override { name_ = name; }
   std::string GetValue() const override { return value_; }
   void SetValue(const std::string& value) override { value_ = value; }
   std::string GetPath() const override;
   void SetPath(const std::string& path) override;
   bool IsHttpOnly() const override { return httpOnly_; }
   void SetHttpOnly(bool httpOnly) override { httpOnly_ = httpOnly; }
   bool IsSecure() const override { return secure_; }
   void SetSecure(bool secure) override { secure_ = secure; }

   // The cookie's field text.
   std::string ToString() const override;

   // Parses one cookie of a Set-Cookie (true) or Cookie (false) value into
   // this object; length >= 1. Throws MalformedHeaderException.
   void Parse(const char* text, int32_t length, bool fromSetCookie);

   bool IsFromSetCookie() const { return fromSetCookie_; }
   const AttributeMap& GetAttributes() const { return attributes_; }

protected:
   ~CookieImpl() override = default;

private:
   void ParseAttribute(const char* piece, int32_t length);
   void ParseDollarAttribute(const char* piece, int32_t length);

   std::string name_;
   std::string value_;
   AttributeMap attributes_;
   bool fromSetCookie_ = false;
   bool httpOnly_ = false;
   bool secure_ = false;
};

// Receives each cookie of a field value; null for one that failed to parse.
using CookieSink = std::function<void(Cookie* cookie)>;

void CreateCookie(const std::string& name, const std::string& value, Ref<Cookie>& cookie);

// One cookie of a Set-Cookie or Cookie value. Nothing happens for a length
// below 1; a malformed cookie is logged ("IO.Http", info) and gives null.
void ParseSetCookie(const char* text, int32_t length, Ref<Cookie>& cookie);
void ParseCookie(const char* text, int32_t length, Ref<Cookie>& cookie);

// Every cookie of a whole field value, last first.
void ParseSetCookieHeader(const char* text, int32_t length, const CookieSink& sink);
void ParseCookieHeader(const char* text, int32_t length, const CookieSink& sink);

} // namespace Http
} // namespace Lattix

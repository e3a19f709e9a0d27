/*
 * Turns the text of simple-typed SOAP elements into typed values, one small handler per kind over
 * a shared template. Text arrives in pieces and is gathered, the end of the element converts it
 * through the subclass's Convert, and the value is then either kept alone or appended to an array.
 * The result leaves in one of two ways: boxed for a caller that wants an object, or written
 * straight into a field of a data object through the subclass's Store. Whether the array reference
 * is set decides which path each step takes.
 */
#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/soap/parse/TypedContextHandler.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataField.h"

namespace Plexo {
namespace Soap {
namespace Parse {

// Collects an element's text as it arrives and converts it when the element
// ends; with the array flag every element's value is appended to one array.
// A single value is boxed as Box.
template <class T, class Box = T>
class ScalarContextHandler : public TypedContextHandler {
public:
   // The type passed in is the element's type, not the array's: with the flag set, the array type
   // is asked of it and one instance is made up front. An array with no elements therefore still
   // yields an empty array and not null.
   ScalarContextHandler(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                        const ReferenceContext* referenceContext, int32_t depth)
      : TypedContextHandler(version, type, isArray, unsetFields, referenceContext, depth), value_()
   {
      if (isArray) {
         // The local reference owns the new instance until array_ takes its own reference to the
         // same object.
         Lattix::Ref<Any> created;
         type->GetArrayType()->CreateInstance(created);
         array_ = NarrowToType<Array<T>>(created.Get());
      }
   }

   // One element's text can come in several calls, so "12" followed by "3" must be joined to "123"
   // before anything is converted.
   bool OnCharacters(const char* data, int length, std::string&) override
   {
      text_.append(data, static_cast<size_t>(length));
      return true;
   }

   // Converts into a local first, so a refused text leaves the stored value and the array as they
   // were. On failure the gathered text is kept too; only a successful conversion empties it.
   bool EndContext(std::string& log) override
   {
      T value{};
      if (!Convert(text_, value, log)) {
         return false;
      }
      if (array_) {
         array_->Append(value);
      } else {
         value_ = value;
      }
      // Without this the next element of an array would start with the previous one's text: "1"
      // and then "2" would convert as "1" and "12".
      text_.clear();
      return true;
   }

   // An array is handed out as the same object that later elements are appended to, not as a copy.
   // A single value is boxed on each call, and before any element has ended that is the default
   // value.
   void GetResult(Lattix::Ref<Any>& out) override
   {
      if (array_) {
         out = array_.Get();
      } else {
         out = BoxValue<Box>(value_);
      }
   }

   // A single value keeps nothing once stored; an array gathers every element.
   bool Recycle() override
   {
      if (array_) {
         return false;
      }
      text_.clear();
      value_ = T();
      return true;
   }

   // The array is set as an object, while a single value goes through Store, because each kind
   // needs its own typed way of setting a field.
   bool SetField(DataObject* object, const DataProperty* field) override
   {
      if (array_) {
         field->SetObject(object, array_.Get());
      } else {
         Store(object, field, value_);
      }
      return true;
   }

protected:
   // False with the reason appended when the text is not a value of the kind.
   virtual bool Convert(const std::string& text, T& value, std::string& log) = 0;
   // Called from SetField for a single value only; arrays do not pass through here.
   virtual void Store(DataObject* object, const DataProperty* field, const T& value) = 0;

   // Lets a subclass that overrides the text step look at or extend what has been gathered before
   // Convert sees it.
   std::string& Text() { return text_; }

private:
   // Text of the current element only.
   std::string text_;
   // Meaningful only while array_ is null.
   T value_;
   // Null for a single value. The methods test this reference and not the constructor's flag, so
   // it must not change after construction.
   Lattix::Ref<Array<T>> array_;
};

// "1", "0", "true" and "false" in any letter case; at most five characters.
class BoolContextHandler : public ScalarContextHandler<bool> {
public:
   using ScalarContextHandler::ScalarContextHandler;
   // The one handler here with its own text step. The longest accepted word, "false", has five
   // characters.
   bool OnCharacters(const char* data, int length, std::string& log) override;

protected:
   bool Convert(const std::string& text, bool& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const bool& value) override;
};

// The value is an int8_t, so -128 to 127 is all it can hold.
class ByteContextHandler : public ScalarContextHandler<int8_t> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   bool Convert(const std::string& text, int8_t& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const int8_t& value) override;
};

// The value is an int16_t, so -32768 to 32767 is all it can hold.
class ShortContextHandler : public ScalarContextHandler<int16_t> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   bool Convert(const std::string& text, int16_t& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const int16_t& value) override;
};

// The value is an int32_t, so 2147483647 is the largest number it can hold.
class IntContextHandler : public ScalarContextHandler<int32_t> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   bool Convert(const std::string& text, int32_t& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const int32_t& value) override;
};

class LongContextHandler : public ScalarContextHandler<int64_t> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   bool Convert(const std::string& text, int64_t& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const int64_t& value) override;
};

// Single precision: with IEEE floats 16777217 has no exact value, and the nearest are 16777216 and
// 16777218.
class FloatContextHandler : public ScalarContextHandler<float> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   bool Convert(const std::string& text, float& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const float& value) override;
};

class DoubleContextHandler : public ScalarContextHandler<double> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   bool Convert(const std::string& text, double& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const double& value) override;
};

// Any text; the elements of a string array pass the string validator.
class StringContextHandler : public ScalarContextHandler<std::string> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   bool Convert(const std::string& text, std::string& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const std::string& value) override;
};

class DateTimeContextHandler : public ScalarContextHandler<Lattix::System::DateTime> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   bool Convert(const std::string& text, Lattix::System::DateTime& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const Lattix::System::DateTime& value) override;
};

// URI values are held as plain strings, a single one boxed as a URI.
class UriContextHandler : public ScalarContextHandler<std::string, Uri> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   // The array's elements are plain strings as well, since the first template argument picks the
   // element type and Uri is used only when boxing.
   bool Convert(const std::string& text, std::string& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const std::string& value) override;
};

// Convert gets the element's whole text, so an encoded group split between two text calls is
// joined before it is decoded.
class BinaryContextHandler : public ScalarContextHandler<Binary> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   bool Convert(const std::string& text, Binary& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const Binary& value) override;
};

// A wire type name becomes the type's name; an unknown one stays as it is.
class TypeNameContextHandler : public ScalarContextHandler<TypeName> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   // An unknown name is no failure, so a false return is not the way to report one.
   bool Convert(const std::string& text, TypeName& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const TypeName& value) override;
};

// A wire method name becomes the method's qualified name; an unknown one stays as it is.
class MethodNameContextHandler : public ScalarContextHandler<MethodName> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   bool Convert(const std::string& text, MethodName& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const MethodName& value) override;
};

class PropertyPathContextHandler : public ScalarContextHandler<PropertyPath> {
public:
   using ScalarContextHandler::ScalarContextHandler;

protected:
   bool Convert(const std::string& text, PropertyPath& value, std::string& log) override;
   void Store(DataObject* object, const DataProperty* field, const PropertyPath& value) override;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo

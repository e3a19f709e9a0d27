#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Morrit {
namespace Data {

class DataValue;

// The two visitor interfaces of data values; only their first operation exists.
class DataValueVisitor {
public:
   virtual void Visit(const std::shared_ptr<DataValue>& value) = 0;

protected:
   ~DataValueVisitor() = default;
};

class DataValueConstVisitor {
public:
   virtual void Visit(const std::shared_ptr<const DataValue>& value) = 0;

protected:
   ~DataValueConstVisitor() = default;
};

// The base of the data values; always owned by a shared pointer, so that a
// value can hand out pointers to itself.
class DataValue : public std::enable_shared_from_this<DataValue> {
public:
   virtual int32_t GetType() const = 0;
   // Throw std::bad_weak_ptr for a value that no shared pointer owns.
   virtual void Accept(DataValueVisitor& visitor) = 0;
   virtual void Accept(DataValueConstVisitor& visitor) const = 0;
   virtual std::string ToString() const = 0;
   virtual ~DataValue() = default;
};

// The value that stands for "no value". Make it with std::make_shared.
class VoidValue : public DataValue {
public:
   static constexpr int32_t VOID_TYPE = 0;

   int32_t GetType() const override { return VOID_TYPE; }
   void Accept(DataValueVisitor& visitor) override;
   void Accept(DataValueConstVisitor& visitor) const override;
   std::string ToString() const override { return "NULL"; }
};

} // namespace Data
} // namespace Morrit

/*
 * Stores small typed records as text files and reads them back. A caller fills a Record with the
 * values that Long, Text and Binary make and hands it to WriteRecord under a path from RecordPath;
 * ReadRecord turns the lines back into the same map. Byte values travel as hex, which keeps a
 * space or line break in a value from splitting its line. Field names are written as they are, so
 * a name must hold no white space.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

// The fake store's records on disk: one file per record and kind, named
// "<key>.<group>.<component>.<number>.user" (or ".default"), one field a line:
// "L name decimal", "S name hex" or "B name hex".
namespace FakeStore {

// number counts only for type 'L' and bytes for the other types; the unused one keeps its default.
struct Field {
   char type = 'L';
   int64_t number = 0;
   std::string bytes;
};

using Record = std::map<std::string, Field>;

inline Field Long(int64_t number)
{
   Field field;
   field.number = number;
   return field;
}

inline Field Text(const std::string& text)
{
   Field field;
   field.type = 'S';
   field.bytes = text;
   return field;
}

inline Field Binary(const std::string& bytes)
{
   Field field;
   field.type = 'B';
   field.bytes = bytes;
   return field;
}

inline std::string RecordPath(const std::string& directory, const std::string& key, bool defaults,
                              const std::string& group = "cluster", const std::string& component = "ha",
                              int32_t number = 0)
{
   return directory + "/" + key + "." + group + "." + component + "." + std::to_string(number) +
          (defaults ? ".default" : ".user");
}

inline std::string ToHex(const std::string& bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string hex;
   // The unsigned type keeps bytes from 0x80 up from turning into negative indexes: 0xe9 gives
   // "e9".
   for (unsigned char c : bytes) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
   }
   return hex;
}

inline std::string FromHex(const std::string& hex)
{
   std::string bytes;
   // Takes the digits in pairs, so "4142" gives "AB"; an odd last digit is dropped.
   for (size_t index = 0; index + 1 < hex.size(); index += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(index, 2), nullptr, 16));
   }
   return bytes;
}

// False when the record has no file.
inline bool ReadRecord(const std::string& path, Record& record)
{
   // Cleared before the open, so a missing file leaves an empty record and no old fields.
   record.clear();
   std::ifstream in(path);
   if (!in) {
      return false;
   }
   std::string line;
   while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string type;
      std::string name;
      std::string value;
      fields >> type >> name >> value;
      if (type.empty() || name.empty()) {
         continue;
      }
      Field field;
      field.type = type[0];
      if (field.type == 'L') {
         field.number = std::stoll(value);
      } else {
         field.bytes = FromHex(value);
      }
      record[name] = field;
   }
   return true;
}

inline void WriteRecord(const std::string& path, const Record& record)
{
   std::ofstream out(path, std::ios::trunc);
   for (const auto& entry : record) {
      const Field& field = entry.second;
      out << field.type << ' ' << entry.first << ' '
          << (field.type == 'L' ? std::to_string(field.number) : ToHex(field.bytes)) << '\n';
   }
}

} // namespace FakeStore

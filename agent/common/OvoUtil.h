#pragma once

#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <string>

namespace Plexo {
class DataArrayBase;
class DataObject;
} // namespace Plexo

namespace Ivex {

// The longest string ReadString accepts.
constexpr int32_t kMaxStringLength = 2048;

// The length-prefixed form of text records: decimal length, one space, the bytes.
void WriteString(const std::string& text, std::ostream& out);
// False, after an error line, for a length outside 0..2048 or missing bytes.
bool ReadString(std::istream& in, std::string& out);

// Datastore paths: "/ulmo/volumes/" followed by the datastore's name. The two
// path operations require a path below that prefix (fatal otherwise).
std::string GetDatastoreRootPath(const std::string& path);
// Whether the path lies below a datastore root: "/ulmo/volumes/<name>/...".
bool IsBelowDatastoreRoot(const std::string& path);
std::string GetParentDirectory(const std::string& path);
std::string MakeEmptyDatastorePath(const std::string& path);
bool IsLodexDatastorePath(const std::string& path);
bool IsOnLodexDatastore(const std::string& path);

void AppendIf(std::string& text, const std::string& addition, bool flag);

// The first element whose key (its first field, a string) equals key; null
// for a null array or no match.
Plexo::DataObject* FindByKey(const std::string& key, const Plexo::DataArrayBase* array);

// The values a duration or count setting may take, in the unit it is
// configured in. Both bounds keep the value within an int32 and its
// microseconds within an int64.
struct SettingRange {
   int64_t minimum;
   int64_t maximum;
};
constexpr SettingRange kNonNegativeSetting{0, std::numeric_limits<int32_t>::max()};
constexpr SettingRange kPositiveSetting{1, std::numeric_limits<int32_t>::max()};

// The value when it lies in the range; otherwise the default, after the
// error line "%1 out of range: %2, ignoring and using default:%3".
int64_t SettingInRange(const std::string& key, int64_t value, int64_t defaultValue, const SettingRange& range);
// A duration or count setting from the configuration file, checked as above.
int64_t GetSettingInRange(const std::string& key, int64_t defaultValue, const SettingRange& range);

// Re-reads an integer option into a module's copy of it, scaled (seconds to
// microseconds with 1000000). A value outside the range, or one whose scaled
// value would not fit, gives way to the default. Logs a changed value;
// never throws.
void UpdateFromConfig(const std::string& key, int64_t defaultValue, int64_t scale, int64_t& value,
                      const SettingRange& range = kNonNegativeSetting);
void UpdateFromConfigUnscaled(const std::string& key, int64_t defaultValue, int64_t& value,
                              const SettingRange& range = kNonNegativeSetting);

namespace Policies {
bool IsObolDatastorePath(const std::string& path);
} // namespace Policies

} // namespace Ivex

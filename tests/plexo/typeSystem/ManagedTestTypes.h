#pragma once

#include <vector>

namespace Plexo {
class Type;
}

namespace PlexoTest {

// "test.Base" (zeb.version.v8_0_0_0, no "_Task" rule): methods enableTag,
// disableTag, rename (privilege "Base.Rename", "Derived.Rename" on
// "test.Derived"), start ("Start_Task"); read-only properties connected
// (boolean) and name (string).
// "test.Derived" on "test.Base" (zeb.version.v8_0_0_1, "_Task" rule on): method
// powerOnPaused ("PowerOnPaused_Task"); properties name (again) and extra.
constexpr const char* TYPE_BASE = "test.Base";
constexpr const char* TYPE_DERIVED = "test.Derived";

void AddManagedTestTypes(std::vector<Plexo::Type*>& types);

// A managed type whose property lacks the read-only flag (not registered).
void CreateTypeWithWritableProperty();

} // namespace PlexoTest

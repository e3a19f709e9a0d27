#pragma once

namespace PlexoTest {

// Registers a small "zeb" package (one release "zeb.version.version1" in the
// wire namespace "zebhost") with the managed types "zeb.TaskManager" and
// "zeb.Task". Only for a process of its own: call it before the type system
// starts, as in a death test's child.
void RegisterHostApiTestPackage();

} // namespace PlexoTest

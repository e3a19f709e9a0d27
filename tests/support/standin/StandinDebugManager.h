#pragma once

// The debug manager's stand-in in the harness program: the fault tags of the
// cluster file layer on the harness's word. While the control file
// "ClusterFileIO_WritesFail" (or "ClusterFileIO_ReadsFail") names an errno
// value ("EIO", "ENOSPC"), the tag is enabled with that code as its debug
// data; an absent or empty file disables it.
namespace OvoStandin {

// Makes the stand-in the file layer's tag source; later calls do nothing.
void InstallStandinDebugManager();

} // namespace OvoStandin

// The HANDLEs that the portable interface keeps as integers (ReplacementFile, StreamFile,
// lock_file_exclusive, create_instance_mutex, stop_wakeup_waitable), shared by the Windows
// files of every layer (the platform layer, WinHTTP transfers, the tray module). Included only
// by files that CMake builds on Windows.
#pragma once

#include <windows.h>

#include <cstdint>

namespace kestrova::platform {

// The HANDLE kept as `value`. A HANDLE is the number of a kernel object, no pointer into the
// process's memory, so the cast takes nothing from the optimiser that
// performance-no-int-to-ptr guards.
inline HANDLE handle_from(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr): see above
}

}  // namespace kestrova::platform

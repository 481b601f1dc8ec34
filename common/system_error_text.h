// The system's text for an error number, as the diagnostics append it. A
// port provides system_error_text in system_error_text_<system>.cc: the C
// libraries differ in the form of strerror_r (glibc's returns the text, the
// POSIX form fills the buffer and returns a status) and in how they word a
// number they have no text for.
//
// Thread safety: any thread; nothing is shared between calls.
#pragma once

#include <cstddef>

namespace tarnstock {

// The system's text for error_number, in buffer (size bytes) or in storage
// of the C library that lives as long as the process; none when the system
// has no text of its own for the number (the caller then words it itself).
const char* system_error_text(int error_number, char* buffer, size_t size);

}  // namespace tarnstock

// Helpers of the Windows side of the platform layer (internal; included by *_windows.cpp only).
#pragma once

#include <string>

namespace qvl::win {

// UTF-8 to UTF-16 for the system's wide-character calls, and back.
std::wstring widen(const char* text);
std::string narrow(const wchar_t* text);
// The errno value closest to a Windows error code, so that messages give the usual reasons.
int errno_of(unsigned long error);
// Whether a path's last part is a reserved device name (NUL, CON, COM1 ...).
bool is_device_name(const char* path);

} // namespace qvl::win

// For the Windows sides only: UTF-8 to UTF-16 and back at the system's
// calls, and the system's error codes as the errno values the rest of the
// program reports with strerror.
#pragma once

#include <string>

#include <windows.h>

namespace platform {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const wchar_t* wide, size_t length);
std::string Utf8(const std::wstring& wide);
int ErrnoFrom(DWORD error);

}  // namespace platform

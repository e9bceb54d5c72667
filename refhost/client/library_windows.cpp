// The client's platform seam on Windows: LoadLibraryW, the path converted
// from UTF-8 (a sequence that is not UTF-8 becomes U+FFFD), the system's
// reason converted to UTF-8.
#include <windows.h>

#include "refhost/client/library.h"

namespace client {
namespace {

std::wstring Wide(const std::string& utf8) {
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (units <= 0) return {};
  std::wstring text(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), units);
  return text;
}

std::string Narrow(const std::wstring& wide) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                        nullptr);
  if (bytes <= 0) return {};
  std::string text(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), bytes, nullptr, nullptr);
  return text;
}

// The system's message for error without its line end, and its number:
// "The specified module could not be found. (error 126)".
std::string SystemMessage(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length ? std::wstring(text, length) : std::wstring();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  const std::string code = "error " + std::to_string(error);
  return message.empty() ? code : Narrow(message) + " (" + code + ")";
}

}  // namespace

void* OpenLibrary(const std::string& path, std::string* reason) {
  HMODULE library = LoadLibraryW(Wide(path).c_str());
  if (!library) *reason = path + ": " + SystemMessage(GetLastError());
  return reinterpret_cast<void*>(library);
}

void* LibraryFunction(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace client

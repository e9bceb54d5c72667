// tnmap view's platform part on Windows: BCryptGenRandom, and ShellExecuteW,
// which hands the address to the browser the user has chosen.
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <cstdint>

#include "tools/tnmap/platform.h"
#include "tools/tnmap/text.h"
#include "tools/tnmap/view.h"

namespace tnmap {

bool SystemRandom(unsigned char* out, size_t n) {
  return BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

bool OpenInBrowser(const std::string& url, std::string* problem) {
  const std::wstring address = Utf16FromUtf8Lossy(url);
  const auto result = reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr,
                                                               SW_SHOWNORMAL));
  if (result > 32) return true;  // ShellExecute's way of saying it worked
  *problem = "the browser cannot be started: " + Utf8FromUtf16(SystemWords(GetLastError()));
  return false;
}

}  // namespace tnmap

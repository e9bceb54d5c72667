// tnmap.exe takes the reference host's DLLs (tn_sl.dll, tn_obj.dll and
// tn_xlib.dll) by delay-loading (tools/CMakeLists.txt). Imported the usual
// way, a missing one stops tnmap.exe before any of its code runs, with no
// message. Here, before main, each is loaded from tnmap.exe's own folder,
// where they belong, before anything needs them (the module, when tnmap
// loads it, binds to these): a missing one is named, with the folder, and
// tnmap exits with status 1. The delay-load helper's failure hook does the
// same for a DLL that cannot be loaded later and for a function a DLL lacks.
#include <windows.h>
#include <delayimp.h>

#include <cstdio>
#include <string>

#include "tools/tnmap/platform.h"

namespace {

std::wstring Widened(const char* ascii) {
  std::wstring text;
  for (; ascii && *ascii; ++ascii) text.push_back(static_cast<unsigned char>(*ascii));
  return text;
}

std::wstring ModuleFile(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) return path.substr(0, length);
    path.resize(path.size() * 2);
  }
}

std::wstring OwnFolder() {
  const std::wstring self = ModuleFile(nullptr);
  const size_t slash = self.find_last_of(L"\\/");
  return slash == std::wstring::npos ? self : self.substr(0, slash);
}

// "The specified module could not be found. (error 126)"
std::wstring SystemMessage(DWORD error) {
  const std::wstring words = tnmap::SystemWords(error);
  const std::wstring code = L"error " + std::to_wstring(error);
  return words.empty() ? code : words + L" (" + code + L")";
}

// To standard error: as text to a console, else as UTF-8 bytes.
void Say(const std::wstring& text) {
  std::fflush(nullptr);
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(error, &mode)) {
    WriteConsoleW(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
  if (bytes <= 0) return;
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), bytes, nullptr, nullptr);
  WriteFile(error, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

[[noreturn]] void Stop(const std::wstring& message) {
  Say(message);
  // At once: tnmap's exit handlers call into these DLLs too.
  TerminateProcess(GetCurrentProcess(), 1);
  ExitProcess(1);
}

std::wstring CannotLoad(const std::wstring& dll, const std::wstring& folder, DWORD error) {
  return L"tnmap: cannot load " + dll + L" from " + folder + L": " + SystemMessage(error) +
         L"\n  tnmap.exe needs the reference host's tn_sl.dll, tn_obj.dll and tn_xlib.dll beside it, in that folder" +
         L"\n  (keep the package's tools folder together, and put that folder on PATH rather than copy tnmap.exe)\n";
}

// Before main. tn_sl.dll links tn_xlib.dll, so tn_xlib.dll comes first: a
// missing one is named as itself.
struct HostLibraries {
  HostLibraries() {
    const std::wstring folder = OwnFolder();
    for (const wchar_t* dll : {L"tn_xlib.dll", L"tn_obj.dll", L"tn_sl.dll"}) {
      if (!LoadLibraryW((folder + L"\\" + dll).c_str())) Stop(CannotLoad(dll, folder, GetLastError()));
    }
  }
} g_host_libraries;

FARPROC WINAPI DelayLoadFailure(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliFailLoadLib && notification != dliFailGetProc) return nullptr;
  const std::wstring dll = Widened(info->szDll);
  const std::wstring folder = OwnFolder();
  if (notification == dliFailLoadLib) Stop(CannotLoad(dll, folder, info->dwLastError));
  const std::wstring function =
      info->dlp.fImportByName ? Widened(info->dlp.szProcName) : L"ordinal " + std::to_wstring(info->dlp.dwOrdinal);
  std::wstring found = info->hmodCur ? ModuleFile(info->hmodCur) : std::wstring();
  if (found.empty()) found = dll;
  Stop(L"tnmap: " + found + L" has no function " + function + L": it is not the " + dll +
       L" of this tnmap.exe, which belongs in its folder, " + folder + L"\n");
}

}  // namespace

// Found by the helper (mingw-w64's __delayLoadHelper2) in place of its own null hook.
extern "C" {
PfnDliHook __pfnDliFailureHook2 = DelayLoadFailure;
}

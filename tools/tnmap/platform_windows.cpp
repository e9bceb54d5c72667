// tnmap's platform seam on Windows: the UTF-16 command line, environment and
// file names converted to and from UTF-8 at this boundary, standard streams
// in binary mode with a UTF-8 console, and tn_map.dll found in the
// executable's folder (the client loads it with LoadLibraryW).
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <shellapi.h>

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <filesystem>

#include "tools/tnmap/platform.h"
#include "tools/tnmap/text.h"

namespace tnmap {

std::wstring SystemWords(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring words = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L' ')) words.pop_back();
  return words;
}

namespace {

std::wstring Wide(const std::string& utf8) { return Utf16FromUtf8Lossy(utf8); }
std::string Narrow(const wchar_t* wide) { return Utf8FromUtf16(wide); }

UINT g_console_output_code_page = 0;

void RestoreConsoleOutputCodePage() { SetConsoleOutputCP(g_console_output_code_page); }

}  // namespace

std::vector<std::string> CommandLineArguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; wide && i < count; ++i) arguments.push_back(Narrow(wide[i]));
  if (wide) LocalFree(wide);
  return arguments;
}

void SetUpStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The console keeps its code page after tnmap exits: give it back.
  g_console_output_code_page = GetConsoleOutputCP();
  if (g_console_output_code_page != 0 && g_console_output_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
    std::atexit(RestoreConsoleOutputCodePage);
  // The C runtime writes an unbuffered stream to a console a byte at a time,
  // and a console given a UTF-8 character byte by byte shows none of it:
  // buffered, each flush hands the console whole lines (tnmap flushes
  // standard output before a prompt and before a message, and each message).
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  if (GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode)) std::setvbuf(stderr, nullptr, _IOFBF, 1 << 12);
}

// A console, not any character device (NUL is one too).
bool StandardInputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  _doserrno = 0;  // so that FileErrorText finds this call's error, or none
  return _wfopen(Wide(path).c_str(), Wide(mode).c_str());
}

namespace {

// The system's words for a Windows error, without the full stop they come
// with.
std::string SystemMessage(DWORD code) {
  std::string message = Narrow(SystemWords(code).c_str());
  while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
  return message;
}

// The device path names, upper-cased ("CON", "NUL"), as this Windows reads
// the name: GetFullPathNameW gives \\.\NAME for a device (which names with
// an extension, as con.txt, are depends on the version); else empty.
std::wstring DeviceName(const std::string& path) {
  const std::wstring wide = Wide(path);
  wchar_t full[MAX_PATH];
  const DWORD n = GetFullPathNameW(wide.c_str(), MAX_PATH, full, nullptr);
  if (n == 0 || n >= MAX_PATH || std::wcsncmp(full, L"\\\\.\\", 4) != 0) return L"";
  std::wstring name = full + 4;
  for (wchar_t& c : name) c = static_cast<wchar_t>(towupper(c));
  return name;
}

// The kind of device a name is, or null.
const char* DeviceKind(const std::wstring& name) {
  if (name == L"NUL") return "the null device";
  if (name == L"CON" || name == L"CONIN$" || name == L"CONOUT$") return "the console";
  if (name == L"PRN") return "a printer";
  if (name == L"AUX") return "an auxiliary device";
  if (name.size() == 4 && name[3] >= L'1' && name[3] <= L'9') {
    if (name.compare(0, 3, L"COM") == 0) return "a serial port";
    if (name.compare(0, 3, L"LPT") == 0) return "a printer port";
  }
  return nullptr;
}

}  // namespace

std::string FileErrorText(int error) {
  const unsigned long code = _doserrno;  // the Windows error of the C library's last failed call
  if (code != 0) {
    const std::string message = SystemMessage(code);
    if (!message.empty()) return message;
  }
  return std::strerror(error != 0 ? error : EIO);
}

TnString HostPath(const std::string& path) { return Wide(path); }

std::string WhyNotOpened(const std::string& path, bool writing) {
  const std::wstring wide = Wide(path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (!writing) {
    handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  } else if (const DWORD attributes = GetFileAttributesW(wide.c_str()); attributes != INVALID_FILE_ATTRIBUTES) {
    // A save replaces the file: it must be writable, and held by no program that forbids that.
    if (attributes & FILE_ATTRIBUTE_READONLY) return SystemMessage(ERROR_ACCESS_DENIED);
    handle = CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  } else {
    // A new file, gone again when closed.
    handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return "";
  }
  return SystemMessage(GetLastError());
}

bool IsDevice(const std::string& path) { return !DeviceName(path).empty(); }

std::string DeviceProblem(const std::string& path) {
  const std::wstring name = DeviceName(path);
  if (name.empty()) return "";
  // NUL as itself is asked for (it holds nothing and takes what is written,
  // as /dev/null does); under another name, as nul.tnv, it looks like a file
  // and would take a save without a word.
  if (name == L"NUL") {
    const size_t last = path.find_last_of("\\/:");
    std::string typed = path.substr(last == std::string::npos ? 0 : last + 1);
    for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (typed == "NUL") return "";
  }
  const char* kind = DeviceKind(name);
  return std::string("this is a device (") + (kind ? kind : Narrow(name.c_str()).c_str()) + "), not a file";
}

namespace {

// The volume serial number and file index of the file at path, links followed.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
  const HANDLE handle = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(handle, info) != 0;
  CloseHandle(handle);
  return known;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return FileIdentity(a, &first) && FileIdentity(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

int64_t RegularFileSize(std::FILE* file) {
  struct _stat64 status;
  if (_fstat64(_fileno(file), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) return -1;
  return status.st_size;
}

const char* MapFile(std::FILE* file, size_t n) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return nullptr;
  const void* bytes = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, n);
  CloseHandle(mapping);  // the view keeps it
  return static_cast<const char*>(bytes);
}

void UnmapFile(const char* bytes, size_t /*n*/) { UnmapViewOfFile(bytes); }

void AdviseHugePages(void* /*p*/, size_t /*n*/) {}  // large pages need a privilege users lack

namespace {

// The folder of tnmap.exe; empty when its path cannot be had.
std::filesystem::path ExecutableFolder() {
  std::wstring self(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0) return {};
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  return std::filesystem::path(self).parent_path();
}

}  // namespace

std::string ModulePath() {
  if (const wchar_t* chosen = _wgetenv(L"TNMAP_MODULE"); chosen && *chosen) return Narrow(chosen);
  // Beside tnmap.exe, or in the folder above it (the release's tools\ folder).
  const std::filesystem::path folder = ExecutableFolder();
  if (folder.empty()) return {};
  std::error_code error;
  std::filesystem::path module = folder / ModuleFileName();
  if (!std::filesystem::exists(module, error)) module = folder.parent_path() / ModuleFileName();
  return Narrow(module.wstring().c_str());
}

const char* ModuleFileName() { return "tn_map.dll"; }

std::string PackageFile(const std::string& relative) {
  const std::filesystem::path folder = ExecutableFolder();
  if (folder.empty()) return {};
  std::error_code error;
  const std::filesystem::path file = (folder.parent_path() / std::filesystem::path(Wide(relative))).lexically_normal();
  if (!std::filesystem::is_regular_file(file, error)) return {};
  const std::filesystem::path here = std::filesystem::current_path(error);
  const std::filesystem::path below = error ? std::filesystem::path() : file.lexically_relative(here);
  const std::filesystem::path shown = below.empty() || *below.begin() == L".." ? file : below;
  return Narrow(shown.wstring().c_str());
}

std::string ShellQuoted(const std::string& path) {
  const bool plain = !path.empty() && path.find_first_of(" \t\"&|<>^%;,()'`$") == std::string::npos;
  return plain ? path : "\"" + path + "\"";
}

}  // namespace tnmap

// tnmap's platform seam: the command line, the standard streams, file names,
// and where the module is. One implementation per platform
// (platform_posix.cpp, platform_windows.cpp). Every text here is UTF-8: on
// Windows the command line, file names and the environment are UTF-16, and
// are converted on the way in and out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/tn_char.h"

namespace tnmap {

// The arguments after the program's name, as UTF-8. On Windows they come from
// the UTF-16 command line (argv there is in the ANSI code page, which cannot
// hold every file name).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Called once at start: standard input and output move bytes as they are
// (lines end in "\n" on every platform, and the JSON read or written is
// exact), and a console shows UTF-8.
void SetUpStandardStreams();

bool StandardInputIsTerminal();

// path as it can be pasted into a POSIX shell: unchanged when it holds only
// characters no shell treats specially, otherwise in single quotes, or as
// $'...' with \xNN escapes when it holds bytes that are not UTF-8.
// On Windows the form cmd and PowerShell both read: as it is, or in double
// quotes.
std::string ShellQuoted(const std::string& path);

// path as the host's UTF-16 text names the file, for the module and the
// host's file functions. Off Windows a name is bytes: each byte that is no
// part of well-formed UTF-8 becomes U+DC80 to U+DCFF (as Python's
// os.fsdecode reads it), which the host turns back into that byte, so the
// name reaches exactly its file (never the one U+FFFD would name). On
// Windows every name tnmap is given came from UTF-16 and is UTF-8.
TnString HostPath(const std::string& path);

// fopen of a UTF-8 path (_wfopen of its UTF-16 form on Windows).
std::FILE* OpenFile(const std::string& path, const char* mode);

// The system's reason for a failed call of the C library's file functions
// (error: errno): strerror's words; on Windows the system's own words for
// the error the call met, as FormatMessageW gives them.
std::string FileErrorText(int error);

#ifdef _WIN32
// The system's words for a Windows error code, as FormatMessageW gives them,
// without the line end they come with; empty when it has none. UTF-16, for
// the message of a host DLL that cannot be loaded, which is said before
// anything else of tnmap's runs.
std::wstring SystemWords(unsigned long code);
#endif

// On Windows, the system's words for why path cannot be opened to read it
// (writing: to replace it, or to make it), found by trying; empty when it
// can be, and off Windows. For a failure another layer reported in the C
// library's words ("Permission denied" for a file another program holds).
std::string WhyNotOpened(const std::string& path, bool writing);

// On Windows, whether path names a device (CON, NUL, COM1, ... in any
// folder); never off Windows, where a device is a file like others.
bool IsDevice(const std::string& path);
// Why path is no file to read or write: on Windows a device ("this is a
// device (the console), not a file"), other than NUL named as itself; else
// empty.
std::string DeviceProblem(const std::string& path);

// True when a and b name the same existing file, whatever the names: the
// same device and file number; on Windows the same volume serial number and
// file index, so another drive letter or a hard link is the same file.
bool SameFile(const std::string& a, const std::string& b);

// The size of the regular file open as file, or -1 when it is something
// else (a pipe, a terminal, a device) or its size cannot be had.
int64_t RegularFileSize(std::FILE* file);

// The n bytes of the regular file open as file (n > 0: its size), mapped
// read-only into memory: a reader of them costs only the pages it touches.
// Null when the system would not map them; undone by UnmapFile(bytes, n).
// The file may be closed while they are mapped.
const char* MapFile(std::FILE* file, size_t n);
void UnmapFile(const char* bytes, size_t n);

// Advice that the memory [p, p + n), not yet touched, is best backed by huge
// pages: fewer page faults for a large buffer filled once. Nothing on
// systems without it.
void AdviseHugePages(void* p, size_t n);

// The module tnmap loads: TNMAP_MODULE when it is set and not empty (the
// user's explicit choice), else the module beside tnmap: ../lib/libtn_map.so
// from the executable's folder, or tn_map.dll in it on Windows. Empty when
// the executable's own path cannot be found.
std::string ModulePath();

// The file at relative ('/' between folders) in the package tnmap came in,
// whose top folder holds tnmap's own (bin/; tools\ on Windows): its path
// from the current folder when it lies below it, else its whole path; empty
// when it is not there (tnmap built in the sources), for help that names
// where things are.
std::string PackageFile(const std::string& relative);

// The module's file name on this platform, for messages.
const char* ModuleFileName();

}  // namespace tnmap

// `tnmap view`: a page in the browser for one value file, answered by a small
// HTTP server (view.cpp) from what ViewValues reads of the file.
//
// Only the one who started it gets in: the server listens on 127.0.0.1 only,
// on a port the system gives; every address begins with a random token
// (from the system's random source), and a request without it is refused
// (403), as is one whose Host is not 127.0.0.1 or localhost with that port
// (a page of another site that a DNS name points at this machine). It
// answers GET and HEAD of its own page and of the named file's values,
// nothing else, and never writes. It ends with Ctrl-C, or when its last
// page has been closed (or not heard of) for a while.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tnmap {

// tnmap view FILE: serves the page until it ends; prints the address, and
// opens it in the browser when asked. The exit status as for the other
// commands (commands.h).
int ViewFile(const std::string& path, bool open_browser);

// The page's own files, embedded at build time (view_page.cpp, made from
// tools/tnmap/view/ and the drawing library that scripts/setup.sh installs).
struct PageFile {
  std::string_view name;  // "index.html", "view.js", ...
  std::string_view type;  // its Content-Type
  std::string_view bytes;
};
extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;

// The platform's part (view_posix.cpp, view_windows.cpp).
// n bytes from the system's random source; false when it gives none.
bool SystemRandom(unsigned char* out, size_t n);
// Opens url in the system's browser (xdg-open; ShellExecute), without
// waiting for it; false with *problem when it cannot be started.
bool OpenInBrowser(const std::string& url, std::string* problem);

}  // namespace tnmap

// Holds a file open as another program may (an editor, a spreadsheet): for
// reading and writing, shared with no one, until its standard input ends.
// Prints "held" once it holds it. Usage: hold_file FILE
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot hold it: error %lu\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char rest[64];
  while (std::fgets(rest, sizeof rest, stdin)) {
  }
  CloseHandle(file);
  return 0;
}

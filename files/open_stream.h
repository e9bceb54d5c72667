// Opening the record stream of a path as the module's loads open it: the
// whole of a plain file, or the stream "Container 1" of a compound file.
#pragma once

#include <cstdint>

#include "files/tags.h"
#include "host/tn_char.h"
#include "host/tn_xlib.h"

enum class StreamOpened {
  kOpened,
  kFileNotOpened,    // x_file_open gave no handle (the system's reason is the host's to tell)
  kNotCompoundFile,  // a compound file that cannot be opened as one (or no path)
  kNoStream,         // a compound file without the stream "Container 1"
};

// An open record stream. The handle is closed by whoever reads it (the
// module's readers close what they are given); the storage, when there is
// one, is released after that with CompoundStorageRelease.
struct OpenedStream {
  x_file* file = nullptr;
  void* storage = nullptr;        // the compound file, or null for a plain file
  uint64_t size = 0;              // the stream's size; kSizeUnknown when it cannot be had
  // The first bytes of a plain file, read to tell it from a compound file
  // (OpenValueFile): a reader takes them before it reads the handle
  // (ByteSource's first).
  unsigned char first[sizeof kCompoundSignature] = {};
  size_t first_size = 0;
};

// Opens path for reading as the module's loads do. With compound (a Container
// load), a path that names a compound file, or no path, goes the compound
// way: the storage, its size of "Container 1" asked before the stream is
// opened, then the stream; otherwise (and always without compound)
// x_file_open with "rb" and the file's size. On anything but kOpened nothing
// is left open.
StreamOpened OpenRecordStream(const tn_char* path, bool compound, OpenedStream* out);

// The same for a reader that opens each file once (tnmap): x_file_open with
// "rb", and the first bytes read from that handle (into out->first) tell a
// compound file, which then goes the compound way, its handle closed. So a
// plain file is opened once.
StreamOpened OpenValueFile(const tn_char* path, OpenedStream* out);

// For a reader that reads a compound file's stream again from its start:
// its handle closed and the stream opened again from the storage. False,
// with the handle null, when it cannot be opened.
bool CompoundStreamReopen(OpenedStream* stream);

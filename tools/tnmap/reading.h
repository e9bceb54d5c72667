// Value files as tnmap reads them: through the module's own reader (files/),
// opened as the module opens them, and what that reader reports, in words.
#pragma once

#include <cstdint>
#include <string>

#include "files/open_stream.h"
#include "files/record_reader.h"

namespace tnmap {

// The record stream of a value file: the whole of a plain file, or the
// stream "Container 1" of a compound file. The handle is closed, then the
// storage released, when this ends. A stream is read once per Open.
class ValueFile {
 public:
  ValueFile() = default;
  ValueFile(const ValueFile&) = delete;
  ValueFile& operator=(const ValueFile&) = delete;
  ~ValueFile() { Close(); }

  // False with *problem (the system's reason, or what is wrong with a
  // compound file) when it cannot be opened.
  bool Open(const std::string& path, std::string* problem);
  bool compound() const { return stream_.storage != nullptr; }
  // The stream's size as its file or directory entry states it.
  uint64_t size() const { return size_; }
  // Reads the stream from its start, as the module's reader does (taker and
  // observer may be null); 1 when read up to the end record.
  int Read(ReadAs as, ValueTaker* taker, ReadObserver* observer);

 private:
  void Close();

  OpenedStream stream_;
  uint64_t size_ = 0;
};

// Which object a value file is loaded into: by its records, or as asked.
enum class LoadAs { Records, Container, Map };

// How the file at path is read for a load of `as`: a compound file, and
// Container, as a Container; Map as a Map; by its records as a Map when a
// name record comes before its end or first damage (a read as a Container,
// without values, looks), else as a Container.
ReadAs ChooseReadAs(const std::string& path, LoadAs as, bool compound);

// What a reader's stop or event says, after "FILE: ": "offset 14: the file
// ends inside a real matrix record".
std::string StopText(const ReadStop& stop);
std::string EventText(const ReadEvent& event);

}  // namespace tnmap

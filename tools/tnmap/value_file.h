// Value files as tnmap reads them: through the module's own reader (files/),
// opened as the module opens them, and what that reader reports, in words.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/open_stream.h"
#include "files/record_reader.h"

namespace tnmap {

// The record stream of a value file: the whole of a plain file, or the
// stream "Container 1" of a compound file, opened once. Each read reads it
// from its start (a plain file's handle is moved back there; a compound
// file's stream is opened again from the storage, which stays open). The
// handle is closed, then the storage released, when this ends.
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
  // observer may be null); 1 when read up to the end record, 0 otherwise
  // (also when the stream cannot be read from its start again).
  int Read(ReadAs as, ValueTaker* taker, ReadObserver* observer);
  void Close();

 private:
  OpenedStream stream_;
  uint64_t size_ = 0;
  bool read_ = false;  // a read has moved the handle from the start
};

// What a read of a file as a load reads it meets: each value dropped or
// changed (EventText: the first kEventsReported one by one, then a line that
// counts the rest, so a file of any size costs little), and where it stopped
// when it did. With stop_at_name, the read stops at the first name record it
// meets (name_met); without keep, only that is kept (no text of any event).
class ReadAccount final : public ReadObserver {
 public:
  explicit ReadAccount(bool stop_at_name = false, bool keep = true) : stop_at_name_(stop_at_name), keep_(keep) {}
  bool Continue() override { return !name_met; }
  void Skipped(const RecordHead& head) override { name_met = name_met || (stop_at_name_ && head.tag == TAG_NAME); }
  void Event(const ReadEvent& event) override;
  void MatrixEnd(const RecordHead& /*head*/, uint64_t /*body_bytes*/, const ScriptValue* /*value*/) override {
    ++values;
  }
  void End(const RecordHead& /*head*/, uint64_t /*bytes_after*/) override {
    complete = true;
    CountUnreported();
  }
  void Stopped(const ReadStop& stop) override;
  std::vector<std::string> events;  // the last one counts those not reported one by one, if any
  bool replaces = false;
  bool complete = false;
  bool name_met = false;
  uint64_t values = 0;  // value records read whole
  std::string problem;

 private:
  // The line that counts the events past the first kEventsReported.
  void CountUnreported();

  bool stop_at_name_;
  bool keep_;
  uint64_t unreported_ = 0;
  uint64_t first_unreported_ = 0;  // the offset of the first of them
};

// How file is read for a load as asked (as: kContainer or kMap, or none: by
// its records): a compound file, and kContainer, as a Container; kMap as a
// Map; by its records as a Map when a name record comes before its end or
// first damage (a read as a Container, without values, looks, up to that
// name), else as a Container. When that read found no
// name, and container_read is given, it gets that read's account: what a
// read as a Container meets.
ReadAs ChooseReadAs(ValueFile& file, std::optional<ReadAs> as,
                    std::optional<ReadAccount>* container_read = nullptr);

// What a reader's stop or event says, after "FILE: ": "offset 14: the file
// ends inside a real matrix record".
std::string StopText(const ReadStop& stop);
std::string EventText(const ReadEvent& event);
// The last line of a read's events when count of them, from offset on, were
// not reported one by one.
std::string UnreportedText(uint64_t offset, uint64_t count);

// A field of a stop's or event's words (files/words.h): {name} there is value.
struct WordField {
  std::string_view name;
  std::string value;
};
// words with the fields given put in.
std::string Words(std::string_view words, std::initializer_list<WordField> fields);

}  // namespace tnmap

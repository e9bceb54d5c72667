// Value files: tags, escape values, header bytes and size limits, shared by
// every writer and reader of the record stream.
#pragma once

#include <cstddef>
#include <cstdint>

// Record tags.
enum : uint16_t {
  TAG_REAL_MATRIX = 4,
  TAG_STRING_MATRIX = 5,
  TAG_COMPLEX_MATRIX = 6,
  TAG_END = 26,
  TAG_NAME = 114,
  TAG_STRING_MATRIX_ALT = 161,  // read as TAG_STRING_MATRIX by Container files; never written
  TAG_HEADER = 9009,
};

// Versions of the format: all read, only the newest written.
constexpr int32_t kVersionFirst = 1;
constexpr int32_t kVersionWritten = 3;

// The header record: TAG_HEADER, length 2, the version as uint16, in the
// head encoding of its version. So a file starts 31 23 02 00 01 00 (version
// 1), FF 31 23 02 02 00 or FF 31 23 02 03 00.
constexpr uint32_t kHeaderBodyLength = 2;

// One-byte fields (tag, record length, name prefix): below kByteEscape the
// byte is the value; kByteEscape means a uint16 follows.
constexpr uint8_t kByteEscape = 0xFF;
// Record length: a uint16 of kWordEscape means a uint32 follows. So lengths
// from 0xFFFF on take the 7-byte form.
constexpr uint16_t kWordEscape = 0xFFFF;
// Name prefix: the uint16 0xFFFE is no length (a reader fails the name), so
// the 7-byte prefix starts one lower than for record lengths.
constexpr uint16_t kNamePrefixInvalid = 0xFFFE;
constexpr uint32_t kNameLongFrom = 0xFFFE;

// What a length prefix of FF FE FF reads as. As the
// stated length of a name or a string element it fails the read too: its
// n + 1 bytes could never be allocated where sizes are 32-bit.
constexpr uint32_t kTextLengthInvalid = 0xFFFFFFFF;

// A record length is a uint32: a body of this many bytes or more cannot be
// stated, and the writers refuse the value.
constexpr uint64_t kRecordBodyLimit = uint64_t{1} << 32;

// rows and cols, the fields in front of every matrix record's elements.
constexpr uint32_t kMatrixShapeBytes = 8;
// The byte count in front of each string element.
constexpr uint32_t kStringCountBytes = 4;

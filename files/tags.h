// Value files: the format's facts (tags, header forms, sizes, limits),
// shared by every writer and reader of the record stream.
// Generated from files/format.toml by python3 files/generate_format.py: edit the table, not this file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/tn_char.h"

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

// The header record: TAG_HEADER, length 2, the version as uint16, in the head
// encoding of its version (version 1: uint16 tag and length; versions 2 and 3:
// the escape byte FF, then the tag as uint16, then the length byte).
inline constexpr unsigned char kHeaderVersion1[] = {0x31, 0x23, 0x02, 0x00, 0x01, 0x00};
inline constexpr unsigned char kHeaderVersion2[] = {0xFF, 0x31, 0x23, 0x02, 0x02, 0x00};
inline constexpr unsigned char kHeaderVersion3[] = {0xFF, 0x31, 0x23, 0x02, 0x03, 0x00};
constexpr uint32_t kHeaderBodyLength = 2;

// The end record as every writer writes it: TAG_END, length 0.
inline constexpr unsigned char kEndRecord[] = {0x1A, 0x00};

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

// What a length prefix of FF FE FF reads as. As the stated length of a name or
// a string element it fails the read too: its n + 1 bytes could never be
// allocated where sizes are 32-bit.
constexpr uint32_t kTextLengthInvalid = 0xFFFFFFFF;

// A record length is a uint32: a body of this many bytes or more cannot be
// stated, and the writers refuse the value.
constexpr uint64_t kRecordBodyLimit = 0x100000000;

// rows and cols, the fields in front of every matrix record's elements.
constexpr uint32_t kMatrixShapeBytes = 8;

// The byte count in front of each string element.
constexpr uint32_t kStringCountBytes = 4;

// The bytes of one real element (a little-endian IEEE double) and of one
// complex element (its real part, then its imaginary part).
constexpr uint32_t kRealElementBytes = 8;
constexpr uint32_t kComplexElementBytes = 16;

// Rows, cols and their product as the host takes them: each must fit a signed
// 32-bit integer.
constexpr uint32_t kHostLimit = 0x7FFFFFFF;

// The first bytes of a compound file.
inline constexpr unsigned char kCompoundSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// The one stream of a compound file that is read.
inline constexpr const tn_char* kContainerStreamName = TN_TEXT("Container 1");

// A read reports this many events one by one, then how many more there were.
constexpr uint32_t kEventsReported = 1000;

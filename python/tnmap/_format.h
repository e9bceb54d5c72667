/* Value files: the format's facts, for the package's C part.
 * Generated from files/format.toml by python3 files/generate_format.py: edit the table, not this file. */
#ifndef TNMAP_FORMAT_H
#define TNMAP_FORMAT_H

#include <stdint.h>

/* Gives the C reader and writer one set of record tags, escape values and size limits, so that
   both agree on how a record is laid out. */
enum {
  TAG_REAL_MATRIX = 4,
  TAG_STRING_MATRIX = 5,
  TAG_COMPLEX_MATRIX = 6,
  TAG_END = 26,
  TAG_NAME = 114,
  TAG_STRING_MATRIX_ALT = 161,
  TAG_HEADER = 9009,
};

static const int32_t kVersionFirst = 1;
static const int32_t kVersionWritten = 3;
static const unsigned char kHeaderVersion1[6] = {0x31, 0x23, 0x02, 0x00, 0x01, 0x00};
static const unsigned char kHeaderVersion2[6] = {0xFF, 0x31, 0x23, 0x02, 0x02, 0x00};
static const unsigned char kHeaderVersion3[6] = {0xFF, 0x31, 0x23, 0x02, 0x03, 0x00};
static const uint32_t kHeaderBodyLength = 2;
static const unsigned char kEndRecord[2] = {0x1A, 0x00};
/* Tags and lengths below 0xFF take one byte; 0xFF announces a 16-bit field, so length 300 is FF 2C
   01. */
static const uint8_t kByteEscape = 0xFF;
static const uint16_t kWordEscape = 0xFFFF;
static const uint16_t kNamePrefixInvalid = 0xFFFE;
/* A name of 65534 bytes already takes the 32-bit length, since 0xFFFE in the 16-bit field means no
   length. */
static const uint32_t kNameLongFrom = 0xFFFE;
static const uint32_t kTextLengthInvalid = 0xFFFFFFFF;
/* Exclusive: a body of exactly this size no longer fits the 32-bit length. */
static const uint64_t kRecordBodyLimit = 0x100000000;
static const uint32_t kMatrixShapeBytes = 8;
static const uint32_t kStringCountBytes = 4;
static const uint32_t kRealElementBytes = 8;
static const uint32_t kComplexElementBytes = 16;
/* Bounds rows, cols and their product; testing both factors first keeps the 64-bit product from
   overflowing. */
static const uint32_t kHostLimit = 0x7FFFFFFF;
static const unsigned char kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
static const char kContainerStreamName[] = "Container 1";
static const uint32_t kEventsReported = 1000;

#endif

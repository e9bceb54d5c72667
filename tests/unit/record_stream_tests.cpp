// The record stream on its own: file headers, record heads of both
// encodings, skipping, and TAG_NAME records with their length prefixes.
#include <cstdint>
#include <string>
#include <vector>

#include "files/record_stream.h"
#include "refhost/refhost_control.h"
#include "tests/support/host.h"
#include "tests/unit/stream_files.h"

namespace {

using stream_files::Bytes;
using test::Hex;

// Drives the readers and writers of the stream from literal bytes. A read test opens a hex string
// as a host file, puts a ByteSource over it and checks both the decoded values and where the
// source stands afterwards, by the end of the file or by the next record. A write test runs a
// callback through Written or WrittenBy and compares the bytes and the result code. Failure tests
// count on the host's injected faults, which are state shared by the whole host: they are armed
// just before the call under test and, where more work follows, disarmed or reset.
class RecordStream : public stream_files::StreamTest {};

// ---- header ----

TEST_F(RecordStream, OnlyTheThreeHeadersAreAccepted) {
  // A header is itself a record: tag 9009 (0x2331), length 2, then the version in two bytes.
  // Version 1 states it in the two-byte encoding, 31 23 02 00 01 00; versions 2 and 3 put FF
  // before the tag and give the length in one byte.
  const std::vector<std::pair<const char*, int32_t>> accepted = {
      {"31 23 02 00 01 00", 1}, {"FF 31 23 02 02 00", 2}, {"FF 31 23 02 03 00", 3}};
  for (const auto& [hex, version] : accepted) {
    FileOwner file(Reading(Hex(hex)));
    ByteSource source(file.get());
    int32_t got = 0;
    EXPECT_EQ(FileHeaderRead(source, &got), 1) << hex;
    EXPECT_EQ(got, version) << hex;
  }
  // Besides cut and altered headers, these hold version numbers under the wrong encoding (2 in the
  // version 1 form, 1 in the FF form) and length 2 stated in a longer form. The longer forms are
  // legal in an ordinary head, so the header is matched more strictly than a head is.
  for (const char* hex : {"", "FF 31 23", "FF 31 23 02 03", "31 23 02 00 02 00", "FF 31 23 02 01 00",
                          "FF 31 23 02 04 00", "FF 31 23 FF 02 00 00", "23 31 02 00 01 00", "31 23 FF FF 02 00 00 00 01 00",
                          "FF FF 31 23 02 03 00", "FF 31 23 02 03 01", "30 23 02 00 01 00", "04 10"}) {
    FileOwner file(Reading(Hex(hex)));
    ByteSource source(file.get());
    // Starts at -1 so that the 0 expected below shows that a refused header clears the version.
    int32_t got = -1;
    EXPECT_EQ(FileHeaderRead(source, &got), 0) << hex;
    EXPECT_EQ(got, 0) << hex;
  }
}

// The third byte, 24 where 23 is due, is consumed and nothing after it, so 77 is the next byte
// read. A reader that fetched the six header bytes at once would fail here.
TEST_F(RecordStream, HeaderReadingStopsAtTheFirstByteThatDoesNotFit) {
  FileOwner file(Reading(Hex("FF 31 24 77")));
  ByteSource source(file.get());
  int32_t version = 0;
  EXPECT_EQ(FileHeaderRead(source, &version), 0);
  uint8_t next = 0;
  ASSERT_TRUE(ReadU8(source, &next));
  EXPECT_EQ(next, 0x77);
}

TEST_F(RecordStream, TheHeaderWrittenIsVersion3) {
  int rc = 0;
  EXPECT_EQ(WrittenBy([](StreamWriter& w) {
              w.Header();
              return true;
            }, &rc), Hex("FF 31 23 02 03 00"));
  EXPECT_EQ(rc, 1);
}

// ---- record heads ----

TEST_F(RecordStream, HeadsAreWrittenInTheirShortestFormAndReadBack) {
  // In this encoding a tag or a length below 255 takes one byte. From 255 a tag is FF and two
  // bytes; a length is FF and two bytes up to 65534, and from 65535 it is FF, FF FF and four
  // bytes. So 70000, which is 0x11170, becomes FF FF FF 70 11 01 00.
  struct Case {
    uint16_t tag;
    uint32_t length;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {4, 16, "04 10"},
      {300, 0, "FF 2C 01 00"},
      {254, 254, "FE FE"},
      {255, 255, "FF FF 00 FF FF 00"},
      {4, 65534, "04 FF FE FF"},
      {4, 65535, "04 FF FF FF FF FF 00 00"},
      {4, 70000, "04 FF FF FF 70 11 01 00"},
      {65535, 0xFFFFFFFF, "FF FF FF FF FF FF FF FF FF FF"},
      {26, 0, "1A 00"},
  };
  for (const Case& k : cases) {
    int rc = 0;
    const Bytes bytes = Written([&](x_file* f) { return HeadWritten(f, k.tag, k.length); }, &rc);
    EXPECT_EQ(rc, 1) << k.hex;
    EXPECT_EQ(bytes, Hex(k.hex)) << k.hex;

    FileOwner file(Reading(bytes));
    ByteSource source(file.get());
    uint16_t tag = 0;
    uint32_t length = 0;
    EXPECT_EQ(RecordHeadRead(source, &tag, &length), 1) << k.hex;
    EXPECT_EQ(tag, k.tag) << k.hex;
    EXPECT_EQ(length, k.length) << k.hex;
    EXPECT_TRUE(AtEnd(file.get())) << k.hex;
  }
}

TEST_F(RecordStream, HeadsOfBothEncodingsAreReadInEveryFormAndFailWhenCut) {
  struct Case {
    int32_t version;
    const char* hex;
    uint16_t tag;
    uint32_t length;
  };
  // The first three cases spend more bytes than their values need, which the writer does not do
  // but the reader must accept: FF 04 00 is tag 4, and FF FF FF 10 00 00 00 is length 16. Version
  // 1 has no one-byte forms: tag and length take two bytes, and a length of FF FF announces four
  // more.
  const std::vector<Case> cases = {
      {3, "FF 04 00 10", 4, 16},
      {3, "04 FF 05 00", 4, 5},
      {3, "FF 04 00 FF FF FF 10 00 00 00", 4, 16},
      {2, "FF 31 23 02", 9009, 2},
      {1, "04 00 10 00", 4, 16},
      {1, "04 00 FF FF 70 11 01 00", 4, 70000},
      {1, "31 23 FE FF", 9009, 65534},
      {1, "1A 00 00 00", 26, 0},
  };
  for (const Case& k : cases) {
    const Bytes bytes = Hex(k.hex);
    {
      FileOwner file(Reading(bytes));
      ByteSource source(file.get());
      uint16_t tag = 0;
      uint32_t length = 0;
      EXPECT_EQ(RecordHeadReadFor(k.version, source, &tag, &length), 1) << k.hex;
      EXPECT_EQ(tag, k.tag) << k.hex;
      EXPECT_EQ(length, k.length) << k.hex;
      EXPECT_TRUE(AtEnd(file.get())) << k.hex;
    }
    // Goes through each proper prefix, the empty one included. Both outputs start at 1 to show
    // that failure clears them, even when the tag was whole and only the length was cut, as with
    // 04 FF 05.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      FileOwner file(Reading(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut))));
      ByteSource source(file.get());
      uint16_t tag = 1;
      uint32_t length = 1;
      EXPECT_EQ(RecordHeadReadFor(k.version, source, &tag, &length), 0) << k.hex << " cut at " << cut;
      EXPECT_EQ(tag, 0);
      EXPECT_EQ(length, 0u);
    }
  }
}

TEST_F(RecordStream, AFailedWriteFailsTheHead) {
  // The header callback answers true whatever happens, so the 0 in rc has to come from the failed
  // write itself and not from the callback.
  for (bool header : {false, true}) {
    refhost_fail_write(1);
    int rc = 1;
    const Bytes bytes = header ? WrittenBy(
                                     [](StreamWriter& w) {
                                       w.Header();
                                       return true;
                                     },
                                     &rc)
                               : Written([](x_file* f) { return HeadWritten(f, 300, 70000); }, &rc);
    EXPECT_EQ(bytes, Bytes{});
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(RecordStream, SkippingSeeksTheLengthForward) {
  FileOwner file(Reading(Hex("AA BB CC 1A 00")));
  ByteSource source(file.get());
  EXPECT_EQ(RecordSkip(source, 3), 1);
  uint16_t tag = 0;
  uint32_t length = 0;
  ASSERT_EQ(RecordHeadRead(source, &tag, &length), 1);
  EXPECT_EQ(tag, 26);
  // The source was given no size, yet a skip beyond the last byte must still fail: a record that
  // claims more than the file has may not pass as skipped.
  EXPECT_EQ(RecordSkip(source, 1), 0) << "past the end";
}

// What a source still holds: its size less every byte read and skipped. A
// read past the size it was given shows that size wrong, and nothing is
// bounded from then on.
TEST_F(RecordStream, ASourceCountsWhatIsReadAndSkipped) {
  FileOwner file(Reading(Hex("AA BB CC DD EE")));
  ByteSource source(file.get(), 5);
  EXPECT_TRUE(source.Holds(5));
  EXPECT_FALSE(source.Holds(6));
  unsigned char two[2];
  ASSERT_TRUE(source.Read(two, 2));
  EXPECT_TRUE(source.Holds(3));
  EXPECT_FALSE(source.Holds(4));
  ASSERT_EQ(RecordSkip(source, 2), 1);
  EXPECT_TRUE(source.Holds(1));
  EXPECT_FALSE(source.Holds(2));

  // The file has three bytes but the source is told one, as when a file grows after its size was
  // taken. Holds(2) is false at first, yet the read of two bytes is still tried and succeeds.
  FileOwner grown(Reading(Hex("AA BB CC")));
  ByteSource stale(grown.get(), 1);
  EXPECT_FALSE(stale.Holds(2));
  ASSERT_TRUE(stale.Read(two, 2));
  EXPECT_TRUE(stale.Holds(UINT64_MAX)) << "a size shown wrong bounds nothing";

  ByteSource unknown(file.get());
  EXPECT_TRUE(unknown.Holds(UINT64_MAX));
}

// ---- names ----

// The prefix forms at their thresholds; every record is read back as the
// same text, and skipped exactly by its length.
TEST_F(RecordStream, NamePrefixesAtTheirThresholds) {
  struct Case {
    uint32_t n;
    const char* head_and_prefix;
  };
  // The head's length covers prefix and text. For 254 the prefix is one byte, so the body is 255
  // and the head needs its longer form; for 255 the prefix takes three, giving 258, or 02 01. A
  // name's four-byte form starts at 65534, one earlier than a head's, because FF FE FF is not a
  // length in a name. Its body is then 7 + 65534 = 65541, or 0x10005.
  const std::vector<Case> cases = {
      {0, "72 01 00"},
      {2, "72 03 02"},
      {254, "72 FF FF 00 FE"},
      {255, "72 FF 02 01 FF FF 00"},
      {65533, "72 FF FF FF 00 00 01 00 FF FD FF"},
      {65534, "72 FF FF FF 05 00 01 00 FF FF FF FE FF 00 00"},
      {65535, "72 FF FF FF 06 00 01 00 FF FF FF FF FF 00 00"},
  };
  for (const Case& k : cases) {
    const std::string text(k.n, 'q');
    int rc = 0;
    const Bytes bytes = WrittenBy(
        [&](StreamWriter& w) {
          const bool named = w.Name(test::Text(text).c_str());
          // The end record is a marker behind the name: reading or skipping one byte too many or
          // too few would keep it from being found below. It adds the 2 to the expected size.
          w.End();
          return named;
        },
        &rc);
    EXPECT_EQ(rc, 1) << k.n;
    const Bytes expected_start = Hex(k.head_and_prefix);
    ASSERT_EQ(bytes.size(), expected_start.size() + k.n + 2) << k.n;
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(expected_start.size())), expected_start) << k.n;

    for (bool skip : {false, true}) {
      FileOwner file(Reading(bytes));
      ByteSource source(file.get());
      uint16_t tag = 0;
      uint32_t length = 0;
      ASSERT_EQ(RecordHeadRead(source, &tag, &length), 1);
      EXPECT_EQ(tag, 114);
      if (skip) {
        EXPECT_EQ(RecordSkip(source, length), 1);
      } else {
        HostMemory<tn_char> name(NameText(source, 3));
        ASSERT_NE(name.get(), nullptr) << k.n;
        EXPECT_EQ(test::Utf8(name.get()), text) << k.n;
      }
      ASSERT_EQ(RecordHeadRead(source, &tag, &length), 1) << k.n << (skip ? " skipped" : " read");
      EXPECT_EQ(tag, 26) << k.n << (skip ? " skipped" : " read");
    }
  }
}

TEST_F(RecordStream, NamesOfEachVersion) {
  struct Case {
    int32_t version;
    const char* body;
    const char* utf8;  // null: the read fails
  };
  // Version 3 names are UTF-8; in versions 1 and 2 a byte is one character, so E4 becomes a
  // two-byte character and 80 the euro sign. A zero inside the text ends the name, as in 03 61 00
  // 62. The expected euro text is split in two literals because a hex escape would take the
  // following "a" as another digit.
  const std::vector<Case> cases = {
      {3, "02 C3 A4", "\xC3\xA4"},
      {3, "04 F0 9F 98 80", "\xF0\x9F\x98\x80"},
      {3, "03 61 00 62", "a"},
      {3, "00", ""},
      {3, "FF 03 00 41 42 43", "ABC"},  // a longer prefix than needed
      {3, "FF FF FF 01 00 00 00 41", "A"},
      {2, "03 41 00 42", "A"},
      {2, "01 E4", "\xC3\xA4"},
      {2, "02 80 61", "\xE2\x82\xAC" "a"},
      {1, "01 E4", "\xC3\xA4"},
      {1, "00", ""},
      {3, "FF FE FF 41 42", nullptr},                // not a length
      {3, "FF FF FF FF FF FF FF 41", nullptr},       // n + 1 cannot be allocated
      {3, "FF FF FF FE FF FF FF 41 42 43", nullptr},  // claims 4 GiB - 2, holds 3
      {2, "05 41 42", nullptr},
      {3, "", nullptr},
  };
  for (const Case& k : cases) {
    FileOwner file(Reading(Hex(k.body)));
    ByteSource source(file.get());
    HostMemory<tn_char> name(NameText(source, k.version));
    if (!k.utf8) {
      EXPECT_EQ(name.get(), nullptr) << k.body;
      continue;
    }
    ASSERT_NE(name.get(), nullptr) << k.body;
    EXPECT_EQ(test::Utf8(name.get()), k.utf8) << k.body;
  }
}

TEST_F(RecordStream, ANameCutShortFailsAtEveryByte) {
  // Seven bytes of prefix in its longest form, stating 5, then five of text: cuts 0 to 6 fall in
  // the prefix and 7 to 11 in the text, where storage for the name may already have been made.
  const Bytes body = Hex("FF FF FF 05 00 00 00 68 65 6C 6C 6F");
  for (size_t cut = 0; cut < body.size(); ++cut) {
    FileOwner file(Reading(Bytes(body.begin(), body.begin() + static_cast<long>(cut))));
    ByteSource source(file.get());
    EXPECT_EQ(NameText(source, 3), nullptr) << "cut at " << cut;
    // Only memory is counted, since the file is still open here and would show in a total over all
    // kinds.
    EXPECT_EQ(refhost_live(REFHOST_MEMORY), 0) << "cut at " << cut;
  }
}

TEST_F(RecordStream, ANameReadWithRefusedMemoryLeavesNothing) {
  for (int32_t version : {1, 3}) {
    bool read = false;
    // Refuses the first allocation, then the second, and so on until the read needs fewer than k
    // and succeeds. The limit of 20 only keeps a read that never succeeds from looping for ever;
    // the check after the loop tells the two endings apart.
    for (int64_t k = 1; k < 20 && !read; ++k) {
      FileOwner file(Reading(Hex("03 61 62 63")));
      ByteSource source(file.get());
      // Armed after the file is opened, so that the count covers the name's own allocations only.
      refhost_fail_allocation(k);
      HostMemory<tn_char> name(NameText(source, version));
      refhost_fail_allocation(0);
      read = name.get() != nullptr;
      if (read) {
        EXPECT_EQ(test::Utf8(name.get()), "abc");
      } else {
        EXPECT_EQ(refhost_live(REFHOST_MEMORY), 0) << "allocation " << k;
      }
    }
    EXPECT_TRUE(read);
  }
}

// A name the file holds wrongly (a map reader goes on with the empty key) is
// told apart from one that could not be read (the reader stops).
TEST_F(RecordStream, ANameHeldWronglyIsToldApartFromOneThatCannotBeRead) {
  struct Case {
    int32_t version;
    const char* body;
    NameReadResult expected;
  };
  // A name is invalid when its bytes are there but state no length or no well-formed text, and
  // unreadable when the file ends first. So FF FE FF is invalid while FF FE, the same prefix cut
  // short, is unreadable.
  const std::vector<Case> cases = {
      {3, "04 F4 8F BF BF", NameReadResult::kRead},  // U+10FFFF
      {3, "03 EF BF BF", NameReadResult::kRead},
      {3, "FF FE FF 41 42", NameReadResult::kInvalid},
      {3, "FF FF FF FF FF FF FF 41", NameReadResult::kInvalid},
      {3, "02 C0 80", NameReadResult::kInvalid},      // overlong
      {3, "03 E0 80 80", NameReadResult::kInvalid},   // overlong
      {3, "03 ED A0 80", NameReadResult::kInvalid},   // a surrogate
      {3, "04 F4 90 80 80", NameReadResult::kInvalid},  // past U+10FFFF
      {3, "04 F5 80 80 80", NameReadResult::kInvalid},
      {3, "02 41 C3", NameReadResult::kInvalid},      // cut inside a character
      {3, "01 80", NameReadResult::kInvalid},         // a stray continuation byte
      {2, "FF FE FF 41", NameReadResult::kInvalid},
      {3, "", NameReadResult::kUnreadable},
      {3, "FF FE", NameReadResult::kUnreadable},
      {3, "05 41 42", NameReadResult::kUnreadable},
      {1, "FF FF FF 03 00 00", NameReadResult::kUnreadable},
  };
  for (const Case& k : cases) {
    FileOwner file(Reading(Hex(k.body)));
    ByteSource source(file.get());
    // Any address that is not null will do: a failed read must replace it with null, which an
    // output left untouched would not show.
    tn_char* text = reinterpret_cast<tn_char*>(&file);  // must be set
    EXPECT_EQ(NameReadChecked(source, k.version, &text), k.expected) << k.body;
    EXPECT_EQ(text != nullptr, k.expected == NameReadResult::kRead) << k.body;
    // Chosen by the expected result rather than by the pointer, which could still be the address
    // of the file if a check above has failed.
    x_free(k.expected == NameReadResult::kRead ? text : nullptr);
  }
  // Memory refused at any step is no fault of the file's.
  for (int32_t version : {2, 3}) {
    NameReadResult result = NameReadResult::kUnreadable;
    for (int64_t k = 1; k < 20 && result != NameReadResult::kRead; ++k) {
      FileOwner file(Reading(Hex("03 61 62 63")));
      ByteSource source(file.get());
      tn_char* text = nullptr;
      refhost_fail_allocation(k);
      result = NameReadChecked(source, version, &text);
      refhost_fail_allocation(0);
      // Were refused memory reported as an invalid name, a map reader would go on and file the
      // value under the empty key, though the name in the file is good.
      EXPECT_NE(result, NameReadResult::kInvalid) << "version " << version << ", allocation " << k;
      x_free(text);
    }
    EXPECT_EQ(result, NameReadResult::kRead);
  }
}

TEST_F(RecordStream, ANameThatCannotBeWrittenFailsTheWrite) {
  // DC00 is the second half of a surrogate pair with no first half before it, so it has no UTF-8
  // form. The name is refused before its head goes out; otherwise a record without a body would be
  // left in the file.
  const tn_char lone_surrogate[] = {u'a', 0xDC00, 0};
  int rc = 1;
  EXPECT_EQ(WrittenBy([&](StreamWriter& w) { return w.Name(lone_surrogate); }, &rc), Bytes{});
  EXPECT_EQ(rc, 0);

  const TnString key = test::Text(std::string(2000, 'k'));
  refhost_reset_counters();
  // An undisturbed run counts the host writes this name takes, and each is then made to fail in
  // turn. The count must be at least 1, or the loop would check nothing.
  WrittenBy([&](StreamWriter& w) { return w.Name(key.c_str()); });
  const int64_t writes = refhost_write_count();
  ASSERT_GE(writes, 1);
  for (int64_t k = 1; k <= writes; ++k) {
    refhost_reset_counters();
    refhost_fail_write(k);
    rc = 1;
    WrittenBy([&](StreamWriter& w) { return w.Name(key.c_str()); }, &rc);
    EXPECT_EQ(rc, 0) << "write " << k;
  }
}

}  // namespace

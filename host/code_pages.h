// Text of a Windows code page where the converter is not Windows' own (iconv,
// Python's codecs): the one rule that makes it read as Windows reads it.
#pragma once

// A byte from 80 to 9F that the code page defines no character for, on its
// own (not the first byte of a longer character), is the character of the
// same number, U+0080 to U+009F, and that character is written back as the
// byte. Windows' tables give those bytes so in every code page it has for
// ANSI text (81, 8D, 8F, 90 and 9D of 1252); the tables of iconv and Python
// leave them undefined. In a code page of double-byte characters (one with
// a byte that begins a longer character) only 80 stands alone: 81 to 9F
// begin characters there, and alone Windows reads them as undefined. Every
// other byte the tables leave undefined, Windows leaves undefined too, or
// maps into the private use area and reports as invalid: U+FFFD everywhere.
constexpr bool ReadsAsItsOwnNumber(unsigned byte, bool double_byte) {
  return double_byte ? byte == 0x80 : byte >= 0x80 && byte <= 0x9F;
}

// What the miniport publishes about the board in the adapter's registry key at initialize: the
// HardwareInformation values the display control panel shows, the values outside control software
// reads, the board signature that notices a changed board, and the 3D drivers' default values. Also the
// identification strings taken from the video ROM image.
//
// Every value goes to the adapter's key and then to its partner's. Every ROM read is a byte read
// through the bounded copy: a search or a pointer that leaves the image reads nothing.
#include "mp_hardware_info.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string_view>

#include "inc/cail.h"

namespace {


// The adapter, then its partner.
template <typename F>
void ForBoth(PHW_DEVICE_EXTENSION ext, F&& write) {
  write(ext);
  // The second test keeps an adapter that is its own partner from being written twice.
  if (ext->pPartner && ext->pPartner != ext) write(ext->pPartner);
}

void WriteValue(PHW_DEVICE_EXTENSION ext, PCWSTR name, const void* data, ULONG length) {
  ForBoth(ext, [&](PHW_DEVICE_EXTENSION e) { VideoPortSetRegistryParameters(e, RegistryName(name), const_cast<void*>(data), length); });
}
void WriteDword(PHW_DEVICE_EXTENSION ext, PCWSTR name, ULONG value) { WriteValue(ext, name, &value, sizeof value); }
// UTF-16 text of n characters, with or without its terminator.
void WriteText(PHW_DEVICE_EXTENSION ext, PCWSTR name, std::u16string_view text, bool terminated) {
  // At most 127 characters are copied and longer text is cut, so the zeroed buffer still has a
  // terminator to count in. The length is in bytes: the 9 characters of "DDR SDRAM" go out as 20
  // bytes with the terminator and as 18 without.
  WCHAR buffer[128] = {};
  const std::size_t n = std::min<std::size_t>(text.size(), std::size(buffer) - 1);
  std::copy_n(text.data(), n, buffer);
  WriteValue(ext, name, buffer, static_cast<ULONG>((n + (terminated ? 1 : 0)) * sizeof(WCHAR)));
}

// A binary value of the adapter's own key, read whole into at most `capacity` bytes; its length, or
// 0 when it is absent, empty or longer.
ULONG ReadBinary(PHW_DEVICE_EXTENSION ext, PCWSTR name, void* buffer, ULONG capacity) {
  // ulCapacity goes in as the room in the buffer and is returned below as the length read, so this
  // relies on the callback having replaced it.
  MP_REGISTRY_BUFFER read{capacity, buffer};
  if (VideoPortGetRegistryParameters(ext, RegistryName(name), FALSE, ulMPRegistryBufferCallback, &read) != NO_ERROR) return 0;
  return read.ulCapacity;
}

// Being called at all is the answer: the value's type, data and length are ignored, so a value of
// any form counts as present.
VP_STATUS ExistsCallback(PVOID, PVOID context, PWSTR, PVOID, ULONG) {
  *static_cast<bool*>(context) = true;
  return NO_ERROR;
}
bool ValueExists(PHW_DEVICE_EXTENSION ext, PCWSTR name) {
  bool found = false;
  // The call has to stand left of &&, since `found` is set while it runs.
  return VideoPortGetRegistryParameters(ext, RegistryName(name), FALSE, ExistsCallback, &found) == NO_ERROR && found;
}

bool Has(ULONG word, ULONG bit) { return (word & bit) != 0; }

bool TextCaps(PHW_DEVICE_EXTENSION ext) { return Has(ext->aulCaps[1], MP_CAP1_ROM_STRINGS); }

// On failure *ok is cleared, and it is not set back to true on success. A caller sets it to true
// once, reads several bytes and tests it once at the end. A zero byte alone does not tell a failed
// read from a real zero.
UCHAR RomByte(PHW_DEVICE_EXTENSION ext, ULONG offset, bool* ok) {
  UCHAR b = 0;
  if (ulMPCopyRom(ext, &b, offset, 1) != MP_OK) *ok = false;
  return b;
}

constexpr ULONG kSearchFirst = 3;
constexpr ULONG kSearchLast = 1024;
// Without the terminator: buffers meant to take the longest string are declared with
// kIdStringChars + 1 elements.
constexpr ULONG kIdStringChars = 43;

// The 3D drivers' generations: 1, 2 and 4 by the family bits; 0 for none of them.
ULONG Generation(PHW_DEVICE_EXTENSION ext) {
  // The first family bit found decides. The results are single bits, so a table row can name
  // several generations in one mask, such as 2 | 4.
  if (Has(ext->aulCaps[4], MP_CAP4_FAMILY_A)) return 1;
  if (Has(ext->aulCaps[4], MP_CAP4_FAMILY_B)) return 2;
  if (Has(ext->aulCaps[4], MP_CAP4_FAMILY_C)) return 4;
  return 0;
}

// A row without a generation mask applies to every generation, 0 included.
constexpr ULONG kAll = 0xFFFFFFFF;
bool ForGeneration(ULONG rowGenerations, ULONG generation) {
  // kAll needs its own comparison because generation 0 has no bit to match: 0xFFFFFFFF & 0 is 0,
  // and a chip of no known family would otherwise lose the common rows too.
  return rowGenerations == kAll || (rowGenerations & generation) != 0;
}

// The option lists are single-byte text and are written as such, terminator included, unlike the
// UTF-16 texts elsewhere. Rows that share a name need masks that do not overlap, or the later row
// would overwrite the earlier one.
struct OptionSetRow {
  const char16_t* name;
  ULONG generations;
  const char* value;
};
constexpr OptionSetRow kOptionSets[] = {
    {u"Main3D_SET", kAll, "0 1 2 3 4 5"},
    {u"AnisoDegree_SET", kAll, "0 2 4 8 16"},
    {u"AntiAliasSamples_SET", 1, "0 2 4"},
    {u"AntiAliasSamples_SET", 2, "0 2 3 4 5 6"},
    {u"AntiAliasSamples_SET", 4, "0 2 4 6"},
    {u"SwapEffect_D3D_SET", 4, "0 1 2 3 4 8 9"},
    {u"SwapEffect_OGL_SET", 4, "0 1 2 3 4 5 6 7 8 9 11 12 13 14 15 16 17"},
    {u"ForceZBufferDepth_SET", 4, "0 16 24"},
};

// The part of `name` before its first underscore also forms the name of the "_NA" value that marks
// the option as not available, so a new row must keep the "_DEF" ending and have no earlier
// underscore.
struct DefaultRow {
  const char16_t* name;  // ends in "_DEF"
  ULONG generations;
  const char16_t* target;
  bool number;  // the text is converted and written as a DWORD
};
constexpr DefaultRow kDefaults[] = {
    {u"Main3D_DEF", kAll, u"Main3D", false},
    {u"AnisoType_DEF", kAll, u"AnisoType", false},
    {u"AnisoDegree_DEF", kAll, u"AnisoDegree", false},
    {u"AntiAlias_DEF", kAll, u"AntiAlias", false},
    {u"AntiAliasSamples_DEF", kAll, u"AntiAliasSamples", false},
    {u"TextureLod_DEF", kAll, u"TextureLod", false},
    {u"TextureOpt_DEF", kAll, u"TextureOpt", false},
    {u"VSyncControl_DEF", kAll, u"VSyncControl", false},
    {u"CurvaneMode_DEF", 2 | 4, u"CurvaneMode", false},
    {u"SwapEffect_DEF", 4, u"SwapEffect", false},
    {u"DitherAlpha_DEF", 1 | 2, u"DitherAlpha", false},
    {u"ZFormats_DEF", 1 | 2, u"ZFormats", false},
    {u"PixelCenter_DEF", kAll, u"PixelCenter", false},
    {u"ExportCompressedTex_DEF", kAll, u"ExportCompressedTex", false},
    {u"EnableTripleBuffering_DEF", kAll, u"EnableTripleBuffering", false},
    {u"ForceZBufferDepth_DEF", kAll, u"ForceZBufferDepth", false},
    {u"FSAAPerfMode_DEF", kAll, u"FSAAPerfMode", false},
    {u"TemporalAAMultiplier_DEF", 4, u"TemporalAAMultiplier", false},
    {u"VPUEnableSubmissionBox_DEF", kAll, u"VPUEnableSubmissionBox", false},
    {u"DisableSmartSave_DEF", kAll, u"DisableSmartSave", true},
};
// In bytes, so 16 UTF-16 units with any terminator. A longer default reads as length 0 and is
// skipped like an absent one.
constexpr ULONG kDefaultValueBytes = 32;

// Text read from the registry (UTF-16, or single bytes when it does not look like UTF-16) as a
// decimal number; leading blanks are skipped and the digits end at the first other character.
ULONG TextToNumber(const UCHAR* data, ULONG length) {
  // A zero second byte is taken as the high half of a UTF-16 digit. The bytes 31 00 32 00 are wide
  // and give 12. A single-byte "5" with its terminator also passes for wide, but still gives 5.
  const bool wide = length >= 2 && length % 2 == 0 && data[1] == 0;
  const ULONG step = wide ? 2 : 1;
  ULONG i = 0;
  auto at = [&](ULONG k) -> ULONG { return wide ? (data[k] | (data[k + 1] << 8)) : data[k]; };
  while (i + step <= length && at(i) == ' ') i += step;
  ULONGLONG value = 0;
  for (; i + step <= length; i += step) {
    const ULONG c = at(i);
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Testing after every digit keeps the 64-bit sum from overflowing and makes large numbers
    // saturate: "4294967296" gives 0xFFFFFFFF.
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFF;
  }
  // Text with no leading digit, or no text at all, ends up here with 0.
  return static_cast<ULONG>(value);
}

}  // namespace

extern "C" {

const char g_MPCompanyString[MP_COMPANY_STRING_CHARS + 1] = "ZEL DISPLAY WORKS LTD ";
// The ROM identification skips MP_COMPANY_STRING_CHARS bytes past a match of this text, so the
// constant must equal its real length, closing blank included.
static_assert(sizeof(g_MPCompanyString) - 1 == MP_COMPANY_STRING_CHARS);

// ---- ROM strings ----
ULONG pMPFindRomString(PHW_DEVICE_EXTENSION ext, PCSTR key) {
  if (!ext || !key || !ext->pvRomImage) return MP_ROM_NOT_FOUND;
  const ULONG keyLength = static_cast<ULONG>(std::strlen(key));
  const ULONG romLength = ext->aulLength[MP_LENGTH_ROM];
  // An empty key would match at the first offset tried, so it counts as not found.
  if (!keyLength || keyLength > romLength) return MP_ROM_NOT_FOUND;
  UCHAR window[kSearchLast + 64] = {};
  // The key may start at offsets 3 to 1024; the bytes it covers must lie in the image.
  const ULONG end = std::min<ULONGLONG>(static_cast<ULONGLONG>(kSearchLast) + keyLength, romLength);
  // The window has 64 bytes beyond the last start offset. A key of more than 64 characters is
  // therefore refused when the image is long enough to need them, rather than being searched for
  // in part.
  if (end <= kSearchFirst || end > sizeof window) return MP_ROM_NOT_FOUND;
  if (ulMPCopyRom(ext, window, 0, end) != MP_OK) return MP_ROM_NOT_FOUND;
  // For "VER" in a large image `end` is 1027, so the last try at 1024 covers bytes 1024 to 1026.
  // In a shorter image the second condition stops the search earlier. The lowest matching offset
  // wins.
  for (ULONG at = kSearchFirst; at <= kSearchLast && at + keyLength <= end; ++at)
    if (std::memcmp(window + at, key, keyLength) == 0) return at;
  return MP_ROM_NOT_FOUND;
}

void vMPGetRomVersion(PHW_DEVICE_EXTENSION ext, PCHAR buffer, ULONG length) {
  // Here, and when no key is found, the buffer is left untouched, so a caller that needs a defined
  // text must set it beforehand.
  if (!ext || !buffer || length < 8) return;
  struct Key {
    const char* text;
    ULONG skip;
  };
  // Each skip is the length of its key, which puts the start on the byte right after it. The order
  // matters: the longest key contains "VER", and searching for the short one first could stop at
  // an unrelated earlier match.
  constexpr Key keys[] = {{"BK-ZEL VER", 10}, {"VER", 3}, {"VR", 2}};
  ULONG start = MP_ROM_NOT_FOUND;
  for (const Key& k : keys) {
    const ULONG at = pMPFindRomString(ext, k.text);
    if (at != MP_ROM_NOT_FOUND) {
      start = at + k.skip;
      break;
    }
  }
  if (start == MP_ROM_NOT_FOUND) return;
  // A buffer of 16 or more takes 15 characters and one of 8 to 15 takes 7, which leaves room for
  // the terminator in both cases.
  const ULONG n = length > 15 ? 15 : 7;
  // A version at the very end of the image is cut where the image ends.
  ULONG copied = 0;
  for (bool ok = true; copied < n; ++copied) {
    const UCHAR b = RomByte(ext, start + copied, &ok);
    if (!ok) break;
    buffer[copied] = static_cast<CHAR>(b);
  }
  buffer[copied] = 0;
}

ULONG ulMPGetRomIdString(PHW_DEVICE_EXTENSION ext, PWCHAR buffer, ULONG capacity) {
  if (!ext || !buffer || capacity == 0) return 0;
  // Set first, so that every later return with 0 leaves an empty string.
  buffer[0] = 0;
  const bool commandTable = Has(ext->aulCaps[4], 0x10);
  ULONG start = MP_ROM_NOT_FOUND;
  if (commandTable) {
    // With the command-table bit the string has a fixed place and no search is made. Otherwise the
    // part number is preferred, and the company text is tried when there is none.
    start = 128;
  } else if (ULONG at = pMPFindRomString(ext, "P/N "); at != MP_ROM_NOT_FOUND) {
    start = at + 4;
  } else if (ULONG at2 = pMPFindRomString(ext, g_MPCompanyString); at2 != MP_ROM_NOT_FOUND) {
    start = at2 + MP_COMPANY_STRING_CHARS;
  }
  if (start == MP_ROM_NOT_FOUND) return 0;
  bool ok = true;
  // One leading zero byte is stepped over. `ok` is tested after the read because a failed read can
  // also return 0, and that must not move the start.
  if (RomByte(ext, start, &ok) == 0 && ok) ++start;
  const ULONG room = std::min(capacity - 1, kIdStringChars);
  ULONG n = 0;
  // The first branch copies the text as it stands, up to the first byte outside 32 to 122 or the
  // end of the image. The other one composes a four-character version from three single bytes.
  if (commandTable || Has(ext->aulCaps[1], MP_CAP1_MOBILE) || !TextCaps(ext)) {
    for (; n < room; ++n) {
      ok = true;
      const UCHAR b = RomByte(ext, start + n, &ok);
      if (!ok || b < 32 || b > 122) break;
      buffer[n] = b;
    }
  } else {
    // A version "d.dd" from the OEM entry, else from the start's own bytes.
    ULONG base = start;
    ULONG picks[3] = {12, 15, 16};
    if (ULONG oem = pMPFindRomString(ext, "OEM VER."); oem != MP_ROM_NOT_FOUND) {
      base = oem;
      // These offsets count from the beginning of the key, not from its end: "OEM VER." covers
      // offsets 0 to 7, so the first pick is the third byte after it.
      picks[0] = 10, picks[1] = 13, picks[2] = 14;
    }
    const UCHAR c0 = RomByte(ext, base + picks[0], &ok);
    const UCHAR c1 = RomByte(ext, base + picks[1], &ok);
    const UCHAR c2 = RomByte(ext, base + picks[2], &ok);
    // The version is stored whole or not at all. It needs every read so far to have succeeded and
    // a capacity of at least 5. Picked bytes '7', '0' and '1' give "7.01"; otherwise the string
    // stays empty.
    if (ok && room >= 4) {
      buffer[0] = c0, buffer[1] = '.', buffer[2] = c1, buffer[3] = c2;
      n = 4;
    }
  }
  buffer[n] = 0;
  return n;
}

void vMPGetRomIdStringAnsi(PHW_DEVICE_EXTENSION ext, PCHAR buffer, ULONG length) {
  if (!buffer || length == 0) return;
  WCHAR wide[kIdStringChars + 1] = {};
  // The wide buffer holds the longest string, so cutting happens here against the caller's length,
  // with one place kept for the terminator. A null adapter gives an empty string.
  const ULONG n = std::min(ulMPGetRomIdString(ext, wide, std::size(wide)), length - 1);
  for (ULONG i = 0; i < n; ++i) buffer[i] = static_cast<CHAR>(wide[i]);
  buffer[n] = 0;
}

ULONG ulMPGetRomDate(PHW_DEVICE_EXTENSION ext, PCHAR buffer, ULONG length) {
  // A buffer too short for the 10-character form is left untouched, while a failed ROM read
  // further down empties it.
  if (!ext || !buffer || length <= 10) return 0;
  // A length of 11 to 16 gets the 10-character date; from 17 on there is room for 16 characters
  // and the terminator.
  const ULONG n = length <= 16 ? 10 : 16;
  bool ok = true;
  CHAR text[17] = {};
  if (!Has(ext->aulCaps[4], 0x10)) {
    for (ULONG i = 0; i < n; ++i) text[i] = static_cast<CHAR>(RomByte(ext, 80 + i, &ok));
  } else {
    // Offsets in output order, with 0 standing for a slash. If the image holds "03/15/05" from
    // offset 80, bytes 86 and 87 give "05", 80 and 81 "03", 83 and 84 "15", and the result is
    // "2005/03/15". The century is always 20.
    const ULONG picks[] = {86, 87, 0, 80, 81, 0, 83, 84};
    text[0] = '2', text[1] = '0';
    for (ULONG i = 0; i < 8; ++i) text[2 + i] = picks[i] ? static_cast<CHAR>(RomByte(ext, picks[i], &ok)) : '/';
    if (n == 16) {
      text[10] = ' ';
      // The five bytes from offset 89 follow the blank at indexes 11 to 15, which fills exactly 16
      // characters.
      for (ULONG i = 0; i < 5; ++i) text[11 + i] = static_cast<CHAR>(RomByte(ext, 89 + i, &ok));
    }
  }
  // One unreadable byte discards the whole date. The text was gathered in a local buffer, so the
  // caller does not see a partial one.
  if (!ok) {
    buffer[0] = 0;
    return 0;
  }
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
  return n;
}

ULONG ulMPGetRomRevision(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return 0;
  // Every block of the chain is read whole from the image; a block that leaves it, or a null pointer,
  // gives 0.
  auto word = [](const UCHAR* p, ULONG at) { return static_cast<ULONG>(p[at] | (p[at + 1] << 8)); };
  UCHAR pointer[2];
  // Offset 0x48 holds a 16-bit little-endian offset, counted from the start of the image. What it
  // leads to depends on the command-table bit tested below.
  if (ulMPCopyRom(ext, pointer, 0x48, sizeof pointer) != MP_OK) return 0;
  const ULONG table = word(pointer, 0);
  if (!table) return 0;
  if (!Has(ext->aulCaps[4], 0x10)) {
    UCHAR info[114];
    if (ulMPCopyRom(ext, info, table, sizeof info) != MP_OK) return 0;
    // Byte 4 goes to the high half and byte 5 to the low half: 8 and 15 give 0x0008000F.
    return (static_cast<ULONG>(info[4]) << 16) | info[5];
  }
  // Command tables: the ROM header, its data-table list, and the firmware table the list names.
  UCHAR header[36];
  if (ulMPCopyRom(ext, header, table, sizeof header) != MP_OK) return 0;
  const ULONG list = word(header, 0x20);
  UCHAR entries[46];
  if (!list || ulMPCopyRom(ext, entries, list, sizeof entries) != MP_OK) return 0;
  const ULONG firmware = word(entries, 0x0C);
  UCHAR info[88];
  if (!firmware || ulMPCopyRom(ext, info, firmware, sizeof info) != MP_OK) return 0;
  ULONG revision = 0;
  // Copied rather than read through a cast pointer, since info + 4 need not be aligned for a
  // ULONG. The four bytes are returned as they are.
  std::memcpy(&revision, info + 4, sizeof revision);
  return revision;
}

// ---- hardware information ----
BOOL bMPWriteLibraryString(PHW_DEVICE_EXTENSION ext, ULONG type, PCWSTR valueName) {
  // FALSE means there is no library context or no such string, and lets the caller write a text of
  // its own. TRUE does not promise that a value was written: an oversized length or a failed
  // allocation also returns it.
  if (!ext->pCailContext) return FALSE;
  constexpr ULONG kFirstBuffer = 92;
  constexpr ULONG kTooSmall = 7;
  constexpr ULONG kNoString = 8;
  constexpr ULONG kLargest = 64 * 1024;
  UCHAR first[kFirstBuffer] = {};
  ULONG size = sizeof first;
  ULONG r = ulCAILQueryString(ext->pCailContext, first, &size, type | CAIL_STRING_UTF16);
  if (r == kNoString) return FALSE;
  if (r == kTooSmall) {
    // The bound also keeps `size + 2` below from wrapping around.
    if (size > kLargest) return TRUE;  // a length no string has: nothing is written
    // `size` now holds the length the library asked for. The block is two zeroed bytes larger, one
    // UTF-16 unit, and that larger size is what the second query is given.
    const ULONG bytes = size + 2;
    PVOID block = pMPAllocPool(ext, MP_POOL_NONPAGED, bytes);
    if (!block) return TRUE;
    std::memset(block, 0, bytes);
    size = bytes;
    r = ulCAILQueryString(ext->pCailContext, block, &size, type | CAIL_STRING_UTF16);
    // The second answer is checked afresh, as its length may differ from the first. Nothing longer
    // than the block is written to the registry.
    if (r != kNoString && r != kTooSmall && size <= bytes) WriteValue(ext, valueName, block, size);
    vMPFreePool(ext, block);
    return r != kNoString;
  }
  // `size` was set by the library, so it is held to the 92 bytes that really exist in the buffer.
  WriteValue(ext, valueName, first, std::min<ULONG>(size, sizeof first));
  return TRUE;
}

void vMPWriteAdapterString(PHW_DEVICE_EXTENSION ext) {
  WCHAR description[128] = {};
  // One WCHAR less than the buffer is offered, so the last element stays zero. The length comes
  // back in bytes; closing terminators are trimmed first and then blanks, because the blanks stand
  // in front of the terminators.
  const ULONG length = ReadBinary(ext, u"Device Description", description, sizeof description - sizeof(WCHAR));
  std::size_t n = length / sizeof(WCHAR);
  while (n && description[n - 1] == 0) --n;
  while (n && description[n - 1] == u' ') --n;
  if (n == 0)
    WriteText(ext, u"HardwareInformation.AdapterString", u"ZEL Display Adapter", false);
  else
    WriteText(ext, u"HardwareInformation.AdapterString", std::u16string_view(description, n), false);
}

ULONG ulMPWriteHardwareInformation(PHW_DEVICE_EXTENSION ext) {
  const bool extended = TextCaps(ext);
  bMPWriteLibraryString(ext, CAIL_STRING_ADAPTER | (Has(ext->aulCaps[1], MP_CAP1_SECOND_FUNCTION) ? 0 : 0x1000),
                        u"HardwareInformation.ChipType");

  // DAC: the library's DAC value and the largest pixel clock the chip's PLL reaches (10 kHz).
  ULONG dacValue = 0;
  // 0xFFFFFFFF counts as no known clock. The value is a fallback, replaced below when the library
  // query succeeds.
  ULONG dacClock = ext->aulAsicInfo[0] == 0xFFFFFFFF ? 0 : ext->aulAsicInfo[0];
  if (ext->pCailContext) {
    CAIL_ASIC_INFO info{};
    info.ulSize = CAIL_ASIC_INFO_SIZE;
    if (ulCAILQueryAsicInfo(ext->pCailContext, &info) == 0) {
      dacValue = info.ulReserved36;
      dacClock = info.ulMaxPixelPllOutput;
    }
  }
  // From units of 10 kHz to MHz: 40000 gives 400.
  const ULONG dacSpeed = dacClock / 100;
  if (dacValue != 0) {
    WriteText(ext, u"HardwareInformation.DacType", u"Unknown DAC Type", true);
  } else {
    // "Internal DAC(" is 13 characters long, so the three digits go to indexes 13 to 15. Both
    // texts have the same layout, and a change to the wording must move the indexes with it. A
    // speed of 85 is shown as 085.
    std::u16string text = extended ? u"Internal DAC(400MHz)" : u"Internal DAC(   MHz)";
    if (dacSpeed == 0) {
      text = u"Internal DAC";
    } else {
      const ULONG mhz = dacSpeed % 1000;
      text[13] = static_cast<char16_t>(u'0' + mhz / 100);
      text[14] = static_cast<char16_t>(u'0' + mhz / 10 % 10);
      text[15] = static_cast<char16_t>(u'0' + mhz % 10);
    }
    WriteText(ext, u"HardwareInformation.DacType", text, true);
  }
  WriteDword(ext, u"HardwareInformation.MemorySize", ext->ulMemorySize);

  if (extended) {
    WriteText(ext, u"HardwareInformation.MemoryType", u"DDR SDRAM", true);
    WriteDword(ext, u"HardwareInformation.CurrentDacSpeed", dacSpeed ? dacSpeed : 400);
    WriteDword(ext, u"KRZ.AGP_Speed", (ext->ulStatusFlags & MP_STATUS_AGP_AVAILABLE) ? ext->ucAgpRate : 3);
    // Preset to 0 so that a bus read that delivers nothing reports fast writes as off. The AGP
    // command register lies 8 bytes into the capability, and its bit 4 enables fast writes.
    ULONG command = 0;
    VideoPortGetBusData(ext, PCIConfiguration, ext->ulPciSlot, &command, MP_CHIP_AGP_CAPABILITY + 8, sizeof command);
    WriteDword(ext, u"KRZ.AGP_FastWrite", (command >> 4) & 1);
    // Three characters without a terminator, 6 bytes in all. The last digit is held to 1 to 4, so
    // revision 2 gives "A12" and revision 0 gives "A11".
    const char16_t revision[3] = {u'A', u'1', static_cast<char16_t>(u'0' + std::clamp<ULONG>(ext->ucAsicRevision, 1, 4))};
    WriteValue(ext, u"HardwareInformation.RevisionID", revision, sizeof revision);
    WriteDword(ext, u"HardwareInformation.CurrentChipClockSpeed", ext->usEngineClock / 100u);
    WriteDword(ext, u"HardwareInformation.CurrentMemoryClockSpeed", ext->usMemoryClock / 100u);
    // The device description is used when the library has no board string or is not there at all.
    if (!bMPWriteLibraryString(ext, CAIL_STRING_BOARD, u"HardwareInformation.AdapterString")) vMPWriteAdapterString(ext);
  } else {
    vMPWriteAdapterString(ext);
  }

  WCHAR bios[kIdStringChars + 1] = {};
  const ULONG n = ulMPGetRomIdString(ext, bios, std::size(bios));
  if (n)
    WriteText(ext, u"HardwareInformation.BiosString", std::u16string_view(bios, n), true);
  else
    WriteText(ext, u"HardwareInformation.BiosString", u"Unknown Video BIOS", true);
  return MP_OK;
}

// ---- board signature ----
void vMPBuildBoardSignature(PHW_DEVICE_EXTENSION ext, MP_BOARD_SIGNATURE* s) {
  *s = MP_BOARD_SIGNATURE{};
  // The marker tells a written record from a zeroed one. The fields not set here stay zero, and
  // the comparison counts a nonzero value in the two it checks as a difference.
  s->ulMarker = MP_BOARD_SIGNATURE_MARKER;
  s->ulSlot = ext->ulPciSlot;
  s->ulGeneration = Generation(ext);
  s->ulFamily = ext->ulChipFamily;
  s->usDeviceId = ext->usDeviceId;
  s->usSubsystemId = ext->usSubsystemId;
}

ULONG ulMPCompareBoardSignatures(const MP_BOARD_SIGNATURE* stored, const MP_BOARD_SIGNATURE* current) {
  // Without the marker there is no record to compare with, which counts as no difference. The
  // tests after it run from the gravest difference, 3, to the mildest, 1, and the first that
  // applies is returned.
  if (stored->ulMarker != MP_BOARD_SIGNATURE_MARKER) return 0;
  // The low five bits of a PCI slot number are the device number and the function number lies
  // above them. Slots 0x01 and 0x21 therefore count as the same place.
  if (stored->ulGeneration != current->ulGeneration || (stored->ulSlot & 0x1F) != (current->ulSlot & 0x1F)) return 3;
  if (stored->ulFamily != current->ulFamily) return 2;
  if (stored->usDeviceId != current->usDeviceId || stored->usSubsystemId != current->usSubsystemId ||
      stored->usZero18 != 0 || stored->usZero22 != 0)
    return 1;
  return 0;
}

ULONG ulMPCheckBoardSignature(PHW_DEVICE_EXTENSION ext) {
  if (g_MPDriver.ulOsVersion >= MP_OS_XP) return MP_OK;
  ForBoth(ext, [&](PHW_DEVICE_EXTENSION e) {
    MP_BOARD_SIGNATURE current;
    vMPBuildBoardSignature(e, &current);
    const ULONG mismatch = ulMPReadRegistryDword(e, u"ZELSignatureMismatch", 0);
    // The stored record is read before any comparison, whatever the mismatch value says; one that
    // cannot be read whole compares as no record.
    MP_BOARD_SIGNATURE stored{};
    const bool read = ReadBinary(e, u"ZELSignature", &stored, sizeof stored) == sizeof stored;
    // A failed or short read may have left bytes behind, so the record is zeroed again before it
    // is compared.
    if (!read) stored = MP_BOARD_SIGNATURE{};
    if (!read && mismatch == 0) {
      // Written directly and not through WriteValue, which would also put this adapter's record
      // into the partner's key. The return leaves just the lambda, so the partner still gets its
      // own check.
      VideoPortSetRegistryParameters(e, RegistryName(u"ZELSignature"), &current, sizeof current);
      return;
    }
    const ULONG result = ulMPCompareBoardSignatures(&stored, &current);
    // An old mismatch is rewritten even when the boards now agree, so putting the former board
    // back resets it to 0. If the record is missing and the old value was 2, this pass writes 0
    // and the next one stores the signature. A record that was read is not replaced here, so a
    // changed board keeps being reported.
    if (result != 0 || mismatch != 0) {
      ULONG value = result;
      VideoPortSetRegistryParameters(e, RegistryName(u"ZELSignatureMismatch"), &value, sizeof value);
    }
  });
  return MP_OK;
}

// ---- 3D defaults ----
void vMPWrite3dDefaults(PHW_DEVICE_EXTENSION ext) {
  WCHAR enable[2] = {};
  // The buffer takes 4 bytes, enough for "1" with its terminator. A longer value reads as length 0
  // and leaves the defaults unwritten, just as an absent one does.
  if (ReadBinary(ext, u"VUQ", enable, sizeof enable) < sizeof(WCHAR) || enable[0] != u'1') return;
  const ULONG generation = Generation(ext);
  for (const OptionSetRow& row : kOptionSets)
    if (ForGeneration(row.generations, generation))
      WriteValue(ext, row.name, row.value, static_cast<ULONG>(std::strlen(row.value) + 1));
  for (const DefaultRow& row : kDefaults) {
    std::u16string na(row.name);
    // "SwapEffect_DEF" becomes "SwapEffect_NA".
    na = na.substr(0, na.find(u'_')) + u"_NA";
    if (ForGeneration(row.generations, generation)) {
      // An existing mark is reset to "0", for instance one left by a chip of another generation,
      // but none is created for an option that is available. The mark is looked up in this
      // adapter's key, while the write goes to the partner's as well.
      if (ValueExists(ext, na.c_str())) WriteText(ext, na.c_str(), u"0", false);
      UCHAR value[kDefaultValueBytes] = {};
      const ULONG length = ReadBinary(ext, row.name, value, sizeof value);
      // Without a usable default the target keeps its present value. The mark has been dealt with
      // by then, so the order of these steps matters.
      if (!length) continue;
      if (row.number)
        WriteDword(ext, row.target, TextToNumber(value, length));
      else
        WriteValue(ext, row.target, value, length);
    } else {
      // On generation 1, for example, SwapEffect with its mask of 4 is marked "1", and its target
      // value is not touched.
      WriteText(ext, na.c_str(), u"1", false);
    }
  }
}

ULONG ulMPWrite3dDefaults(PHW_DEVICE_EXTENSION ext) {
  vMPWrite3dDefaults(ext);
  // The status is MP_OK even when the enabling value is missing and nothing was written.
  return MP_OK;
}

ULONG ulMPIoctlWrite3dDefaults(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  vMPWrite3dDefaults(ext);
  return MP_OK;
}

void vMPFillSharedRomStrings(PHW_DEVICE_EXTENSION ext) {
  MP_SHARED_ADAPTER* s = ext->pShared;
  if (!s) return;
  // If no version key is found this field keeps what it held before, whereas the identification
  // string below is emptied when there is nothing to report.
  vMPGetRomVersion(ext, s->acRomVersion, sizeof s->acRomVersion);
  vMPGetRomIdStringAnsi(ext, s->acRomId, sizeof s->acRomId);
  ulMPGetRomDate(ext, s->acRomDate, sizeof s->acRomDate);
}

}  // extern "C"

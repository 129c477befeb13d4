// The configuration tool's requests of the driver family: rotation, the adapter's registry values, the
// TrackRotation word, the option words and the pixel format.
#include "tests/escape_rig.h"

#include <cstddef>
#include <functional>

namespace {

using namespace escape_rig;

// Each row runs as a check and as a set, and both must give the same status. Two rows show
// precedence: rotation 0 passes with 8 bits per pixel, split columns and a miniport answer of 2
// all against it, yet the switched-off option turns even rotation 0 into status 9.
TEST_F(EscapeTest, RotationRequestsFollowTheCheckOrder) {
  primary_.cx = 1024, primary_.cy = 768;
  p()->pPrimary = &primary_;
  struct Case {
    const char* name;
    // A bpp of 0 asks for the current mode, so the depth then comes from the device record:
    // cjPixel 3 counts as 24 bits and is refused with 3 just as an explicit 24 is.
    ULONG rotation, bpp;
    std::function<void(PDEV*)> state;
    // Passed through as the status when the driver's own checks let the request by: answer 2 gives
    // status 2. Rows refused by the driver keep 0 here, so their status can't have come from the
    // miniport.
    ULONG answer;  // the miniport's
    ULONG status;
  };
  const Case cases[] = {
      {"allowed by the miniport", 1, 0, [](PDEV*) {}, 0, 0},
      {"the miniport's own answer", 3, 32, [](PDEV*) {}, 2, 2},
      {"no rotation is always allowed", 0, 8, [](PDEV* q) { q->flStatus |= PDEV_SPLIT_COLUMNS; }, 2, 0},
      {"above 3", 4, 32, [](PDEV*) {}, 0, 6},
      {"8 bits per pixel", 1, 8, [](PDEV*) {}, 0, 3},
      {"24 bits per pixel", 2, 24, [](PDEV*) {}, 0, 3},
      {"the current depth of 24", 2, 0, [](PDEV* q) { q->cjPixel = 3; }, 0, 3},
      {"held by a kind-2 user", 1, 32, [](PDEV* q) { q->ulUseCount2 = 1; }, 0, 4},
      {"held, but the orientation allows it", 1, 32,
       [](PDEV* q) {
         // The same hold that gave status 4 in the row above; the orientation flag alone makes the
         // difference.
         q->ulUseCount2 = 1;
         q->flOrientation |= ORIENT_OGL_HW;
       },
       0, 0},
      {"split desktop", 1, 32, [](PDEV* q) { q->flStatus |= PDEV_SPLIT_ROWS; }, 0, 7},
      {"tiled display", 1, 32, [](PDEV* q) { q->flStatus |= PDEV_TILED_DISPLAY; }, 0, 8},
      {"switched off comes before everything", 0, 32, [](PDEV* q) { q->aflDriverOptions[0] |= MPF0_DISABLE_ROTATION; }, 0, 9},
      {"software interrupts off (set by default) switch nothing off", 1, 32,
       [](PDEV* q) { q->aflDriverOptions[2] |= MPF2_DISABLE_SW_INTERRUPT; }, 0, 0},
  };
  for (const Case& c : cases) {
    for (ULONG code : {DRVREQ_CHECK_ROTATION, DRVREQ_SET_ROTATION}) {
      SCOPED_TRACE(std::string(c.name) + (code == DRVREQ_SET_ROTATION ? ", set" : ", check"));
      // The rows' functions OR bits into these fields, so each run starts from a usable board at 4
      // bytes per pixel with nothing held. The reset has to come before c.state, or it would wipe
      // out what the row sets up.
      p()->flStatus = PDEV_HW_USABLE;
      p()->flOrientation = 0;
      p()->ulUseCount2 = 0;
      p()->cjPixel = 4;
      p()->aflDriverOptions[0] = p()->aflDriverOptions[2] = 0;
      c.state(p());
      mp_.rotation_answer = c.answer;
      mp_.sent.clear();
      // Four header dwords, then the payload: its size in bytes, width, height, depth and
      // rotation. Width and height stay 0 so that the driver has to find the mode itself when the
      // depth is 0 too.
      std::vector<ULONG> in{16, code, 0, 0, 64, 0, 0, c.bpp, c.rotation};
      // Pads the payload with zeros to the 64 bytes its size field claims: 4 header dwords and 16
      // payload dwords.
      in.resize(4 + 16);
      std::vector<BYTE> out(8);
      EXPECT_EQ(Esc(0x7306, &in, &out), c.status);
      // The output's first dword is its own size and the second repeats the returned status, on
      // refusals as well.
      EXPECT_EQ(D(out, 0), 8u);
      EXPECT_EQ(D(out, 1), c.status);
      const bool set = std::any_of(mp_.sent.begin(), mp_.sent.end(),
                                   [](const auto& s) { return s.first == IOCTL_MP_SET_ROTATION_STATE; });
      // A check must leave the miniport's rotation alone even when it is allowed, and a refused
      // set must stop before the IOCTL that changes it.
      EXPECT_EQ(set, code == DRVREQ_SET_ROTATION && c.status == 0);
      for (const auto& s : mp_.sent) {
        // Rotation 0 is left out because it is allowed whatever the miniport would say. The test
        // applies to a query that was sent; it doesn't demand that a refused row sends one.
        if (s.first == IOCTL_MP_QUERY_ROTATION_MODES && c.bpp == 0 && c.rotation) {
          EXPECT_EQ(s.second[1], 1024u) << "the current mode fills in an all-zero request";
          EXPECT_EQ(s.second[2], 768u);
        }
      }
    }
  }
  // A failed set: status and result 6.
  mp_.set_rotation_fails = true;
  // Rotation 1 at 32 bits passes the checks once the miniport answers 0, so the failure can come
  // from the set itself.
  std::vector<ULONG> in{16, DRVREQ_SET_ROTATION, 0, 0, 64, 0, 0, 32, 1};
  in.resize(20);
  std::vector<BYTE> out(8);
  p()->flStatus = PDEV_HW_USABLE;
  // The last row of the table left its software-interrupt bit in this word.
  p()->aflDriverOptions[2] = 0;
  mp_.rotation_answer = 0;
  EXPECT_EQ(Esc(0x7306, &in, &out), 6u);
  EXPECT_EQ(D(out, 1), 6u);
  // Set failures go off again so that the 6 expected below can come from the refused query alone.
  mp_.set_rotation_fails = false;
  // A query of the rotation modes the miniport refuses: status and result 6 too, for either code.
  mp_.rotation_query_fails = true;
  for (ULONG code : {DRVREQ_CHECK_ROTATION, DRVREQ_SET_ROTATION}) {
    // The request code is the header's second dword, so the buffer built for the set serves for
    // both codes.
    in[1] = code;
    EXPECT_EQ(Esc(0x7306, &in, &out), 6u);
    EXPECT_EQ(D(out, 1), 6u);
  }
  mp_.rotation_query_fails = false;
  // The rotation the miniport holds, with the primary surface.
  std::vector<ULONG> get{16, DRVREQ_GET_ROTATION, 0, 0};
  std::vector<BYTE> state(64);
  // A bare header is enough for this request. The reply uses the layout of the rotation payload
  // above: size, width, height, depth, rotation.
  ASSERT_EQ(Esc(0x7306, &get, &state), 0u);
  EXPECT_EQ(D(state, 0), 64u);
  EXPECT_EQ(D(state, 1), 1024u);
  EXPECT_EQ(D(state, 2), 768u);
  EXPECT_EQ(D(state, 3), 32u);
  EXPECT_EQ(D(state, 4), 3u);
  p()->pPrimary = nullptr;
}

// A kernel module names the value and its buffer by address; the miniport sees only the driver's copies.
TEST_F(EscapeTest, AModulesRegistryReadsGoThroughCopiesOfTheDriversOwn) {
  // The fill differs from zero and from the value read, so a dword that was cleared can be told
  // from one that was left alone.
  ULONG value[4] = {0x55555555, 0x55555555, 0x55555555, 0x55555555};
  // Builds a whole request: the 16-byte header, then the record at dword 4. The record carries
  // plain addresses of the name and of the shared value buffer, which must outlive the call.
  auto Request = [&](const char* name, ULONG length) {
    DRVREQ_REGISTRY_VALUE r{};
    r.cjSize = DRVREQ_REGISTRY_VALUE_SIZE;
    r.pszValueName = name;
    r.ulLength = length;
    r.pvValue = value;
    std::vector<ULONG> in{16, DRVREQ_READ_REGISTRY_VALUE, 0, 0};
    in.resize(4 + DRVREQ_REGISTRY_VALUE_SIZE / 4);
    std::memcpy(in.data() + 4, &r, sizeof r);
    return in;
  };
  std::vector<BYTE> out(DRVREQ_REGISTRY_VALUE_SIZE);
  std::vector<ULONG> in = Request("Present", sizeof value);
  // With FALSE the record's name and buffer are taken as addresses, as a module passes them.
  ASSERT_EQ(Esc(0x7306, &in, &out, FALSE), 0u);
  EXPECT_EQ(mp_.registry_name, "Present");
  EXPECT_NE(mp_.registry_data, static_cast<PVOID>(value)) << "the miniport got the caller's buffer";
  EXPECT_EQ(value[0], 0x11223344u);
  // The value is 4 bytes long and the buffer 16, so this dword is zero through the clearing, not
  // through the read.
  EXPECT_EQ(value[1], 0u) << "the caller's buffer is zeroed first";
  DRVREQ_REGISTRY_VALUE back;
  std::memcpy(&back, out.data(), sizeof back);
  // The length comes back as what was read, 4, in place of the 16 bytes of room offered.
  EXPECT_EQ(back.ulLength, 4u);
  // The record must return the caller's address; the driver's copy is its own affair and must not
  // show up here.
  EXPECT_EQ(back.pvValue, static_cast<PVOID>(value));

  // A missing value: 7, the caller's buffer zeroed, the output untouched.
  std::fill(out.begin(), out.end(), BYTE{0xAB});
  in = Request("Absent", sizeof value);
  EXPECT_EQ(Esc(0x7306, &in, &out, FALSE), 7u);
  // The read before left 0x11223344 here, so zero proves that a failed read clears the buffer too.
  EXPECT_EQ(value[0], 0u);
  EXPECT_EQ(out[0], 0xAB);

  // Names and lengths out of bounds reach no miniport.
  const std::string longName(DRVREQ_REGISTRY_NAME_MAX + 1, 'N');
  struct Bad {
    const char* what;
    const char* name;
    ULONG length;
  };
  const Bad bad[] = {{"empty name", "", 4},
                     {"name without an end in bounds", longName.c_str(), 4},
                     {"no data", "Present", 0},
                     {"data past the limit", "Present", DRVREQ_REGISTRY_DATA_MAX + 1}};
  for (const Bad& b : bad) {
    // Drops the IOCTLs of the previous request, so an empty list afterwards means this one was
    // stopped in the driver.
    mp_.sent.clear();
    in = Request(b.name, b.length);
    EXPECT_EQ(Esc(0x7306, &in, &out, FALSE), 3u) << b.what;
    EXPECT_TRUE(mp_.sent.empty()) << b.what;
  }
}

// A module's registry write goes through copies of the driver's own; the output gets the record back.
TEST_F(EscapeTest, AModulesRegistryWritesGoThroughCopiesOfTheDriversOwn) {
  ULONG value[2] = {0x01020304, 0x05060708};
  const std::string longName(DRVREQ_REGISTRY_NAME_MAX + 1, 'N');
  struct Case {
    const char* what;
    const char* name;
    ULONG length;
    // Three sizes varied apart: the one the record claims, the payload bytes passed in and the
    // room for output. A wrong value in either of the first two gives 3, a short output 4 and a
    // missing one 6.
    ULONG sizeField, cjIn, cjOut;
    ULONG result;
  };
  const ULONG kSize = DRVREQ_REGISTRY_VALUE_SIZE;
  // The refused rows each depart from the first in one respect, so the status can be traced to
  // that one change. Status 7 is the miniport's refusal and comes after the driver's own checks
  // have passed.
  const Case cases[] = {
      {"written", "TestValue", 8, kSize, kSize, kSize, 0},
      {"the miniport refuses", "Refused", 8, kSize, kSize, kSize, 7},
      {"payload one dword short", "TestValue", 8, kSize, kSize - 4, kSize, 3},
      {"size field short", "TestValue", 8, kSize - 4, kSize, kSize, 3},
      {"output short", "TestValue", 8, kSize, kSize, kSize - 4, 4},
      {"no output", "TestValue", 8, kSize, kSize, 0, 6},
      {"empty name", "", 8, kSize, kSize, kSize, 3},
      {"name without an end in bounds", longName.c_str(), 8, kSize, kSize, kSize, 3},
      {"no data", "TestValue", 0, kSize, kSize, kSize, 3},
      {"data past the limit", "TestValue", DRVREQ_REGISTRY_DATA_MAX + 1, kSize, kSize, kSize, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DRVREQ_REGISTRY_VALUE r{};
    r.cjSize = c.sizeField;
    r.pszValueName = c.name;
    r.ulLength = c.length;
    r.pvValue = value;
    std::vector<ULONG> in{16, DRVREQ_WRITE_REGISTRY_VALUE, 0, 0};
    // The buffer keeps its full size in all rows; a short payload is expressed through the length
    // handed to Esc, 16 + cjIn.
    in.resize(4 + kSize / 4);
    std::memcpy(in.data() + 4, &r, sizeof r);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    mp_.sent.clear();
    mp_.registry_written.clear();
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr, FALSE, 16 + c.cjIn), c.result);
    if (c.result == 0) {
      EXPECT_EQ(mp_.registry_name, c.name);
      EXPECT_NE(mp_.registry_data, static_cast<PVOID>(value)) << "the miniport got the caller's buffer";
      ASSERT_EQ(mp_.registry_written.size(), 8u);
      EXPECT_EQ(std::memcmp(mp_.registry_written.data(), value, 8), 0);
      // The whole record comes back as sent, which includes the caller's buffer address rather
      // than that of the driver's copy.
      EXPECT_EQ(std::memcmp(out.data(), &r, sizeof r), 0);
    } else {
      EXPECT_TRUE(Untouched(out));
      // A refusal by the miniport has to reach it first, so its IOCTL may be on the list; the
      // other failures must leave the list empty.
      if (c.result != 7) {
        EXPECT_TRUE(mp_.sent.empty());
      }
    }
  }
}

// A program's registry requests through the display driver's escape entry: the name and the value come
// from the request itself, at offsets behind the record; an address the program wrote is never followed,
// so a wild one is refused instead of crashing the driver, and a chosen one copies nothing into the
// registry. Nothing reaches the miniport and the output stays untouched unless the request is served.
TEST_F(EscapeTest, AProgramsRegistryRequestsTakeTheNameAndValueFromTheRequest) {
  // Payload layout: the record, 16 bytes for the name, then 8 for the value. Offsets count from
  // the start of the payload, not from the request header.
  constexpr ULONG kRecord = DRVREQ_REGISTRY_VALUE_SIZE, kName = kRecord, kValue = kRecord + 16;
  // The memory is readable and holds a name the miniport knows. A driver that followed the address
  // would therefore succeed and fail the expected 3, instead of the test depending on a crash.
  static const char kSecret[] = "Present";  // kernel memory a program might name
  const auto wild = reinterpret_cast<ULONG_PTR>(kSecret);
  struct Case {
    const char* what;
    ULONG code;
    const char* name;      // written at kName
    ULONG_PTR nameAt, valueAt;
    ULONG length, cjPayload, cjOut;
    ULONG result;
  };
  const ULONG kRead = DRVREQ_READ_REGISTRY_VALUE, kWrite = DRVREQ_WRITE_REGISTRY_VALUE, kWhole = kValue + 8;
  // The wrapping row starts the value 4 bytes below the top of the address range: adding the
  // length 8 gives 4, which a plain test of the end against the payload size would accept. The row
  // with the long name cuts the payload 8 bytes into it, and its value offset points at those same
  // 8 bytes, so the value fits and the missing terminator is what gets refused. Writes need output
  // room for the record alone, reads for the value's room as well.
  const Case cases[] = {
      {"read", kRead, "Present", kName, kValue, 8, kWhole, kWhole, 0},
      {"write", kWrite, "TestValue", kName, kValue, 8, kWhole, kRecord, 0},
      {"read of a value the key lacks", kRead, "Absent", kName, kValue, 8, kWhole, kWhole, 7},
      {"read, name slot holding an address", kRead, "Present", wild, kValue, 8, kWhole, kWhole, 3},
      {"write, name slot holding an address", kWrite, "TestValue", wild, kValue, 8, kWhole, kRecord, 3},
      {"read, value slot holding an address", kRead, "Present", kName, wild, 8, kWhole, kWhole, 3},
      {"write, value slot holding an address", kWrite, "TestValue", kName, wild, 8, kWhole, kRecord, 3},
      {"name inside the record", kWrite, "TestValue", 8, kValue, 8, kWhole, kRecord, 3},
      {"name at the payload's end", kWrite, "TestValue", kWhole, kValue, 8, kWhole, kRecord, 3},
      {"name without its end in the payload", kWrite, "TestValueTooLong", kName, kName, 8, kName + 8, kRecord, 3},
      {"empty name", kWrite, "", kName, kValue, 8, kWhole, kRecord, 3},
      {"value inside the record", kWrite, "TestValue", kName, 16, 8, kWhole, kRecord, 3},
      {"value past the payload", kWrite, "TestValue", kName, kValue, 12, kWhole, kRecord, 3},
      {"value's end wrapping", kWrite, "TestValue", kName, ~ULONG_PTR{0} - 3, 8, kWhole, kRecord, 3},
      {"no value", kWrite, "TestValue", kName, kValue, 0, kWhole, kRecord, 3},
      {"read, output without room for the value", kRead, "Present", kName, kValue, 8, kWhole, kValue + 4, 4},
      {"read, output short of the record", kRead, "Present", kName, kValue, 8, kWhole, kRecord - 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> payload(c.cjPayload, 0);
    DRVREQ_REGISTRY_VALUE r{};
    r.cjSize = kRecord;
    r.ulNameOffset = c.nameAt;
    r.ulLength = c.length;
    r.ulValueOffset = c.valueAt;
    std::memcpy(payload.data(), &r, sizeof r);
    // The zero-filled payload ends a name that fits. Where the payload is cut to 8 bytes after the
    // record, 8 characters are copied and no terminator follows.
    std::memcpy(payload.data() + kName, c.name, std::min<size_t>(std::strlen(c.name), c.cjPayload - kName));
    const BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The shortened payload has no room at kValue, and writing there would run past the vector.
    if (c.cjPayload >= kValue + 8) std::memcpy(payload.data() + kValue, bytes, sizeof bytes);
    std::vector<BYTE> in(16 + payload.size());
    const ULONG header[4] = {16, c.code, 0, 0};
    std::memcpy(in.data(), header, sizeof header);
    std::memcpy(in.data() + 16, payload.data(), payload.size());
    std::vector<BYTE> out(c.cjOut, 0xAB);
    mp_.sent.clear();
    mp_.registry_written.clear();
    // Cleared so that a name left by an earlier row can't satisfy the comparison below.
    mp_.registry_name.clear();
    // Calls the driver's entry point directly, so the request takes a program's path and its slots
    // are read as offsets.
    EXPECT_EQ(DrvEscape(&so_, 0x7306, static_cast<ULONG>(in.size()), in.data(), static_cast<ULONG>(out.size()),
                        out.data()),
              c.result);
    if (c.result == 3 || c.result == 4) {
      EXPECT_TRUE(mp_.sent.empty());
      EXPECT_TRUE(Untouched(out));
      continue;
    }
    EXPECT_EQ(mp_.registry_name, c.name);
    if (c.result == 7) {
      EXPECT_TRUE(Untouched(out));
      continue;
    }
    DRVREQ_REGISTRY_VALUE back;
    std::memcpy(&back, out.data(), sizeof back);
    // The slots come back as the program's own offsets, not as addresses of the driver's copies.
    EXPECT_EQ(back.ulNameOffset, c.nameAt);
    EXPECT_EQ(back.ulValueOffset, c.valueAt);
    if (c.code == kWrite) {
      EXPECT_EQ(mp_.registry_written, std::vector<BYTE>(bytes, bytes + 8));
      EXPECT_EQ(back.ulLength, 8u);
    } else {
      EXPECT_EQ(back.ulLength, 4u) << "the value's own length";
      // The registry value fills 4 of the 8 bytes offered, so the second dword shows what happens
      // to the unused room.
      ULONG value[2];
      std::memcpy(value, out.data() + kValue, sizeof value);
      EXPECT_EQ(value[0], 0x11223344u);
      EXPECT_EQ(value[1], 0u) << "the rest of the value's room is zeroed";
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + kName)), c.name) << "the payload mirrored";
    }
  }
}

// The option words read and written by mask; the payload's size is checked after the output's.
TEST_F(EscapeTest, DriverFlagsByMask) {
  for (ULONG w = 0; w < 4; ++w) p()->aflDriverOptions[w] = 0x100u << w;
  struct Case {
    const char* name;
    ULONG code;
    ULONG cjPayload;  // 0: none
    ULONG mask;
    ULONG cjOut;
    ULONG result;
    std::vector<ULONG> out;      // the output's first seven dwords after the call (0xABABABAB untouched)
    std::vector<ULONG> options;  // the option words after the call
  };
  // What a dword of the 0xAB-filled output looks like when the driver has not written it.
  constexpr ULONG U = 0xABABABAB;
  // Mask bit n selects option word n + 1, which travels in payload dword n + 2. Mask 0x5 thus
  // fills output dwords 2 and 4 and leaves 3 and 5 alone; bit 4 adds dword 6, which reads 0.
  // Writing with 0xA changes words 2 and 4 to 0x22 and 0x44. The row with 60 bytes both ways gets
  // 4 rather than 3, which shows that the output's size is checked first.
  const Case cases[] = {
      {"read words 1 and 3", DRVREQ_GET_DRIVER_FLAGS, 64, 0x5, 64, 0, {64, U, 0x100, U, 0x400, U, U},
       {0x100, 0x200, 0x400, 0x800}},
      {"read all and the fifth", DRVREQ_GET_DRIVER_FLAGS, 64, 0x1F, 64, 0, {64, U, 0x100, 0x200, 0x400, 0x800, 0},
       {0x100, 0x200, 0x400, 0x800}},
      {"read, 60-byte output before a bad payload", DRVREQ_GET_DRIVER_FLAGS, 60, 0x1, 60, 4, {U, U, U, U, U, U, U},
       {0x100, 0x200, 0x400, 0x800}},
      {"read, 60-byte payload", DRVREQ_GET_DRIVER_FLAGS, 60, 0x1, 64, 3, {U, U, U, U, U, U, U},
       {0x100, 0x200, 0x400, 0x800}},
      {"read, no payload", DRVREQ_GET_DRIVER_FLAGS, 0, 0x1, 64, 5, {U, U, U, U, U, U, U}, {0x100, 0x200, 0x400, 0x800}},
      {"write words 2 and 4", DRVREQ_SET_DRIVER_FLAGS, 64, 0xA, 0, 0, {}, {0x100, 0x22, 0x400, 0x44}},
      {"write, 68-byte payload", DRVREQ_SET_DRIVER_FLAGS, 68, 0xF, 0, 3, {}, {0x100, 0x200, 0x400, 0x800}},
  };
  for (const Case& c : cases) {
    // Write rows change these words, so each row starts again from 0x100, 0x200, 0x400 and 0x800.
    for (ULONG w = 0; w < 4; ++w) p()->aflDriverOptions[w] = 0x100u << w;
    std::vector<ULONG> in{16, c.code, 0, 0};
    if (c.cjPayload) {
      std::vector<ULONG> body(c.cjPayload / 4, 0);
      body[0] = c.cjPayload;
      body[1] = c.mask;
      // Gives each word its own value, 0x11 to 0x44, so a word stored in the wrong place would be
      // noticed.
      for (ULONG w = 0; w < 4; ++w) body[2 + w] = 0x11u * (w + 1);
      in.insert(in.end(), body.begin(), body.end());
    }
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    // Write rows list no expected dwords, so their empty output is not read.
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(D(out, ULONG(i)), c.out[i]) << c.name << ", dword " << i;
    for (ULONG w = 0; w < 4; ++w) EXPECT_EQ(p()->aflDriverOptions[w], c.options[w]) << c.name << ", word " << w + 1;
  }
}

// The "TrackRotation" word: read and written through the miniport, whose refusal is 6.
TEST_F(EscapeTest, TheTrackRotationWordGoesThroughTheMiniport) {
  struct Case {
    const char* name;
    std::vector<ULONG> in;
    ULONG cjOut;
    bool client;  // the miniport has the word's client event
    ULONG result;
    ULONG word_after;
    ULONG out1;  // the output's second dword (0xABABABAB untouched)
  };
  constexpr ULONG U = 0xABABABAB;
  // A write carries 24 bytes, a size field and zeros, so a served write turns the word from 1 into
  // 0 and a refused one leaves 1. The size field and the real payload length are each made wrong
  // in turn, and both give 3.
  const Case cases[] = {
      {"read", {16, DRVREQ_GET_MINIPORT_WORD, 0, 0}, 24, true, 0, 1, 1},
      {"read, 20-byte output", {16, DRVREQ_GET_MINIPORT_WORD, 0, 0}, 20, true, 4, 1, U},
      {"read, a payload", {16, DRVREQ_GET_MINIPORT_WORD, 0, 0, 0}, 24, true, 3, 1, U},
      {"read, no client", {16, DRVREQ_GET_MINIPORT_WORD, 0, 0}, 24, false, 6, 1, U},
      {"write", {16, DRVREQ_SET_MINIPORT_WORD, 0, 0, 24, 0, 0, 0, 0, 0}, 0, true, 0, 0, U},
      {"write, size field 20", {16, DRVREQ_SET_MINIPORT_WORD, 0, 0, 20, 0, 0, 0, 0, 0}, 0, true, 3, 1, U},
      {"write, 20-byte payload", {16, DRVREQ_SET_MINIPORT_WORD, 0, 0, 24, 0, 0, 0, 0}, 0, true, 3, 1, U},
      {"write, with an output", {16, DRVREQ_SET_MINIPORT_WORD, 0, 0, 24, 0, 0, 0, 0, 0}, 8, true, 4, 1, U},
      {"write, no client", {16, DRVREQ_SET_MINIPORT_WORD, 0, 0, 24, 0, 0, 0, 0, 0}, 0, false, 6, 1, U},
  };
  for (const Case& c : cases) {
    // The served write leaves 0 behind; starting from 1 again makes each row's effect visible.
    mp_.track_rotation = 1;
    mp_.track_rotation_client = c.client;
    std::vector<ULONG> in = c.in;
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    EXPECT_EQ(mp_.track_rotation, c.word_after) << c.name;
    // Rows without an output have no second dword to look at.
    if (c.cjOut >= 8) {
      EXPECT_EQ(D(out, 1), c.out1) << c.name;
    }
  }
  std::vector<ULONG> notify{16, DRVREQ_MINIPORT_NOTIFY, 0, 0};
  // The requests above left their IOCTLs on the list, and the notification has to account for
  // exactly one.
  mp_.sent.clear();
  EXPECT_EQ(Esc(0x7306, &notify, nullptr), 0u);
  ASSERT_EQ(mp_.sent.size(), 1u);
  EXPECT_EQ(mp_.sent[0].first, IOCTL_MP_WRITE_3D_DEFAULTS);
}

// Stands in for the memory manager's idle wait, so no running engine is needed. It records
// nothing: the test sees the wait through the device record's idle count. Its signature has to fit
// the call made through the table, since the cast hides a mismatch.
void EscPixelIdleWait(CMM_HANDLE_PAIR*, QS_STATE*) {}

// The pixel-format request: option word 1's no-acceleration bit by b's bit 0 (the line routines follow
// it), the engine waited for on b's bit 2, the controllers' field set last; wrong sizes change nothing.
TEST_F(EscapeTest, PixelFormatRequestSetsTheOptionLinesAndControllers) {
  // 0x400 dwords cover the byte offsets used here; the higher one, 0x3F8, is index 0xFE.
  std::vector<ULONG> regs(0x400, 0);
  // Two bits, one for each controller whose format register is checked below.
  ULONG mask = 3;
  p()->pulRegisters = regs.data();
  p()->pulControllerMask = &mask;
  p()->controller.SetPixelFormatField = &vSetPixelFormatField;
  // The table is global, so the entry is kept and put back at the end for the tests that follow.
  PVOID const savedIdle = g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE];
  g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = reinterpret_cast<PVOID>(&EscPixelIdleWait);
  struct Case {
    const char* name;
    ULONG cjIn;
    ULONG b;
    ULONG result;
    bool noBlt;     // option word 1 bit 0x20000 afterwards
    ULONG field;    // bits 8-11 of both controllers' format registers afterwards
    bool waited;
  };
  // The field's result follows b's bit 0, as the other payload dwords are the same in the served
  // rows: 0x900 with it set, 0x600 with it clear. Refused rows keep the preset 0x300. Bit 2 adds
  // the wait without changing the field.
  const Case cases[] = {
      {"bit 0", 64, 1, 0, true, 0x900, false},
      {"bit 0 and the wait", 64, 5, 0, true, 0x900, true},
      {"clear", 64, 0, 0, false, 0x600, false},
      {"60 bytes", 60, 1, 3, false, 0x300, false},
      {"68 bytes", 68, 1, 3, false, 0x300, false},
      {"no payload", 0, 1, 5, false, 0x300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p()->aflDriverOptions[0] = 0x8;  // LineTo off by its own option whatever the request says
    p()->aflDriverOptions[0] &= ~OPT1_DRIVER_NO_BLT;
    // Installs the line routines for the options just set, with acceleration allowed. Without it a
    // row would start with the routines the previous request chose, and the comparison with
    // strokeBefore would mean nothing.
    ASSERT_TRUE(bInitLineFuncs(p(), 1));
    const PVOID strokeBefore = reinterpret_cast<PVOID>(p()->draw.StrokePath);
    // Bits 8 to 11 start at 3, a value no served request leaves, and the digits around them reveal
    // a write that spills outside the field.
    regs[0x50 / 4] = regs[0x3F8 / 4] = 0x12345300;
    const ULONG idleBefore = p()->ulIdleCount;
    std::vector<ULONG> in{16, DRVREQ_SET_PIXEL_FORMAT, 0, 0};
    in.resize(4 + c.cjIn / 4);
    if (c.cjIn) {
      in[4] = c.cjIn;
      in[5] = 0xA;
      in[6] = c.b;
      in[7] = 0xC;
    }
    EXPECT_EQ(Esc(0x7306, &in, nullptr), c.result);
    EXPECT_EQ((p()->aflDriverOptions[0] & OPT1_DRIVER_NO_BLT) != 0, c.noBlt);
    EXPECT_EQ(p()->aflDriverOptions[0] & 0x8, 0x8u);
    // Stroking is drawn by the driver only while acceleration is allowed.
    if (c.result == 0) {
      // Setting the bit must swap the stroke routine for another one; clearing a bit that was
      // already clear must leave the same routine in place.
      EXPECT_EQ(reinterpret_cast<PVOID>(p()->draw.StrokePath) == strokeBefore, !c.noBlt);
    } else {
      EXPECT_EQ(reinterpret_cast<PVOID>(p()->draw.StrokePath), strokeBefore);
    }
    EXPECT_EQ(regs[0x50 / 4], 0x12345000u | c.field);
    EXPECT_EQ(regs[0x3F8 / 4], 0x12345000u | c.field);
    // The count is compared for change, not for an exact step, so the driver may count a wait as
    // it likes.
    EXPECT_EQ(p()->ulIdleCount != idleBefore, c.waited);
  }
  g_mm.apfn[CMMQS_ID_QS_WAIT_ENGINE_IDLE] = savedIdle;
  // Both pointers lead to locals of this test and must not stay in the device record once it
  // returns.
  p()->pulRegisters = nullptr;
  p()->pulControllerMask = nullptr;
}

}  // namespace

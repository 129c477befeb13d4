// Private requests: the packet checks, the value store, the video-port window with its register-85 rule,
// the port configuration and the query family.
#include "inc/mm_interfaces.h"
#include "mmlib/mm_internal.h"
#include "mmlib/tests/mm_fixture.h"

namespace {

using mmtest::Fake;

// The fixture seeds the fake configuration before initialization and sends each request through
// the same packet entry point that clients use. The tests check three things: the returned code,
// the bytes left in the reply buffer, and the library state behind them.
class MmRequests : public mmtest::MmFixture {
 protected:
  void SetUp() override {
    MmFixture::SetUp();
    // These values have to be in place before Initialize() runs, because the tests expect to find
    // them in the library state afterwards: the 9 comes back as stored value 2, and the third
    // table byte, 0x21, as the port configuration.
    Fake().SetDword("MMLIB\\HorMirror", 9);
    Fake().SetDword("ZEL WDM Configurations\\EnableVirtualTables", 1);
    Fake().SetDword("ZEL WDM Configurations\\Hardware Info\\Virtual Hardware Table Revision", 2);
    Fake().SetBytes("ZEL WDM Configurations\\Hardware Info\\Virtual Hardware Table Data", {0x88, 0x35, 0x21, 2});
    ASSERT_EQ(Initialize(), 0u);
  }
  // Wraps the arguments in a private request and a video packet, with the request serving as both
  // input and output buffer. Passing false for statusBlock leaves the packet without one, which
  // must be refused before the code is looked at.
  ULONG Send(ULONG code, void* in, ULONG inSize, void* out, ULONG outSize, bool statusBlock = true) {
    MM_PRIVATE_REQUEST r{code, inSize, in, outSize, out};
    status = STATUS_BLOCK{};
    // A nonzero start value, so that a byte count the handler stores can be told from one it never
    // touched.
    status.Information = 0xABCD;
    VIDEO_REQUEST_PACKET p{0x23212C, statusBlock ? &status : nullptr, &r, MM_PRIVATE_REQUEST_SIZE, &r,
                           MM_PRIVATE_REQUEST_SIZE};
    return ulMMPrivateRequest(mm.get(), 0x23212C, &p);
  }
  STATUS_BLOCK status{};
};

TEST_F(MmRequests, ValueStore) {
  struct Case {
    ULONG index;
    ULONG valid, value;
  } cases[] = {{1, 1, 0}, {2, 1, 9}, {3, 1, 0}, {4, 0, 0}, {0, 0, 0}};
  // Indexes 1 to 3 map to requestValues[index - 1]. Indexes 0 and 4 are still answered with
  // success and 12 bytes; only the zero in the first dword says the value is not valid. The 7s in
  // the buffer show that the zeros were really written.
  for (const Case& c : cases) {
    ULONG in[2] = {c.index, 0}, out[3] = {7, 7, 7};
    EXPECT_EQ(Send(MMREQ_GET_VALUE, in, 8, out, 12), 0u) << c.index;
    EXPECT_EQ(out[0], c.valid) << c.index;
    EXPECT_EQ(out[1], c.value) << c.index;
    EXPECT_EQ(status.Information, 12u) << c.index;
  }
  ULONG set[3] = {3, 77, 0}, reply[2] = {};
  EXPECT_EQ(Send(MMREQ_SET_VALUE, set, 12, reply, 8), 0u);
  EXPECT_EQ(reply[0], 1u);
  // Index 3 lands in slot 2.
  EXPECT_EQ(mm->lib.requestValues[2], 77u);
  // Wrong sizes: refused, nothing written.
  ULONG out[3] = {7, 7, 7};
  ULONG in[2] = {1, 0};
  EXPECT_EQ(Send(MMREQ_GET_VALUE, in, 8, out, 8), MMREQ_REFUSED);
  EXPECT_EQ(Send(MMREQ_SET_VALUE, set, 8, reply, 8), MMREQ_REFUSED);
  EXPECT_EQ(out[0], 7u);
}

TEST_F(MmRequests, PacketChecksAndCodes) {
  ULONG out[3] = {};
  EXPECT_EQ(Send(MMREQ_GET_VALUE, nullptr, 8, out, 12), MMREQ_REFUSED);  // a size without its buffer
  EXPECT_EQ(Send(MMREQ_GET_VALUE, out, 8, nullptr, 12), MMREQ_REFUSED);
  EXPECT_EQ(Send(MMREQ_GET_VALUE, out, 8, out, 12, false), MMREQ_REFUSED);  // no status block
  EXPECT_EQ(Send(0x5A454CF1, nullptr, 0, nullptr, 0), MMREQ_REFUSED);
  // The reserved code succeeds without any buffer, since the packet check asks for a pointer only
  // when its size is nonzero.
  EXPECT_EQ(Send(MMREQ_RESERVED_F8, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(Send(MMREQ_REGLIST_STATUS, nullptr, 0, nullptr, 0), MMREQ_REFUSED);  // no output buffer
  ULONG port = 0xFFFF;
  EXPECT_EQ(Send(MMREQ_QUERY_PORT_CONFIG, nullptr, 0, &port, 4), 0u);
  EXPECT_EQ(port, 0x21u);  // byte 2 of the hardware table
  // Setting this bit turns the feature off, so the same query still succeeds but answers 0 instead
  // of the table byte.
  mm->flags |= MMF_KERNEL_VPE;
  EXPECT_EQ(Send(MMREQ_QUERY_PORT_CONFIG, nullptr, 0, &port, 4), 0u);
  EXPECT_EQ(port, 0u);
  // An input length of 8 is below the size of a private request, so the packet is refused before
  // the request is copied out of it.
  VIDEO_REQUEST_PACKET shortPacket{0x23212C, &status, out, 8, out, 8};
  EXPECT_EQ(ulMMPrivateRequest(mm.get(), 0x23212C, &shortPacket), MMREQ_REFUSED);
}

TEST_F(MmRequests, VideoPortWindowAndTheRegister85Rule) {
  struct Case {
    const char* what;
    ULONG family, r80, r85;
    ULONG started, stopped;
  } cases[] = {
      {"family 44, high value", 44, 0, 0x3A000000, 0x1A000000, 0x3A000000},
      {"family 53, register 80 is 1", 53, 1, 0x20000005, 0x10000005, 0x20000005},
      {"register 80 is 2", 44, 2, 0x3A000000, 0x3A000000, 0x3A000000},
      {"low value", 44, 0, 0x1FFFFFFF, 0x1FFFFFFF, 0x1FFFFFFF},
      {"other family", 48, 0, 0x3A000000, 0x3A000000, 0x3A000000},
  };
  // All cases share one adapter, so each start is paired with a stop that puts back the parked
  // value and clears its saved mark. For 0x3A000000 the start keeps the low 28 bits and sets
  // 0x10000000, giving 0x1A000000.
  for (const Case& c : cases) {
    mm->familyCode = c.family;
    R(80) = c.r80;
    R(85) = c.r85;
    // Dword 1 is the window number, dword 3 the surface count (4, so the last surface is 3), and
    // bit 0 of dword 7 selects start or stop.
    ULONG window[8] = {0, 0, 0x10, 4, 2, 0, 0, 1};
    EXPECT_EQ(Send(MMREQ_VIDEOPORT_WINDOW, window, 32, nullptr, 0), 0u) << c.what;
    EXPECT_EQ(R(85), c.started) << c.what;
    EXPECT_EQ(mm->lib.windows[0].lastSurface, 3u) << c.what;
    EXPECT_TRUE(mmlib::bMMRestoreCondition(mm.get(), 1)) << c.what;
    window[7] = 0;
    EXPECT_EQ(Send(MMREQ_VIDEOPORT_WINDOW, window, 32, nullptr, 0), 0u) << c.what;
    EXPECT_EQ(R(85), c.stopped) << c.what;
    EXPECT_FALSE(mmlib::bMMRestoreCondition(mm.get(), 1)) << c.what;
  }
  ULONG window[8] = {0, 1, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(Send(MMREQ_VIDEOPORT_WINDOW, window, 32, nullptr, 0), MMREQ_REFUSED);  // window 1
  window[1] = 0;
  EXPECT_EQ(Send(MMREQ_VIDEOPORT_WINDOW, window, 28, nullptr, 0), MMREQ_REFUSED);
}

TEST_F(MmRequests, QueriesCheckTheirBuffers) {
  UCHAR answer[80];
  ULONG in[16] = {0, MMQUERY_GET_VERSION};
  std::memset(answer, 0xEE, sizeof answer);
  // One byte short of the 64-byte version answer: the size is checked before the buffer is
  // cleared, so the 0xEE fill survives.
  EXPECT_EQ(Send(MMREQ_QUERY, in, 12, answer, 63), MMREQ_REFUSED);
  EXPECT_EQ(answer[0], 0xEE);  // nothing written
  EXPECT_EQ(Send(MMREQ_QUERY, in, 4, answer, 64), MMREQ_REFUSED);
  ASSERT_EQ(Send(MMREQ_QUERY, in, 8, answer, 64), 0u);
  EXPECT_EQ(status.Information, 64u);
  ULONG header[3];
  std::memcpy(header, answer, 12);
  EXPECT_EQ(header[1], 64u);
  EXPECT_EQ(header[2], MMQUERY_STATUS_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(answer + 12), "4.12.0136");

  // Detection on a parameter record (the template table).
  UCHAR detect[12 + 34] = {};
  const ULONG sub = MMQUERY_DETECT_HARDWARE, length = 12, revision = 1;
  std::memcpy(detect + 4, &sub, 4);
  const UCHAR table[] = {0x11, 0x19, 0x06, 0x80, 0x33, 0x66, 0x02, 0x05, 0x06, 0x00, 0x00, 0x07};
  // The parameter record starts at input offset 12. Within it the table lies at +4, its length at
  // +24 and the revision at +28.
  std::memcpy(detect + 12 + 4, table, sizeof table);
  std::memcpy(detect + 12 + 24, &length, 4);
  std::memcpy(detect + 12 + 28, &revision, 4);
  detect[12 + 32] = 0xFF;
  // One byte less leaves 33 parameter bytes, which is too few; the full 34 are accepted.
  EXPECT_EQ(Send(MMREQ_QUERY, detect, sizeof detect - 1, answer, 16), MMREQ_REFUSED);
  ASSERT_EQ(Send(MMREQ_QUERY, detect, sizeof detect, answer, 16), 0u);
  ULONG reply[4];
  std::memcpy(reply, answer, 16);
  EXPECT_EQ(reply[2], MMQUERY_STATUS_OK);
  EXPECT_EQ(reply[3], 0x3E2u);
  EXPECT_EQ(mm->lib.hardwarePresent, 0u);  // a query does not change what was announced

  // The transfer test: no engine takes it, so it never runs.
  in[1] = MMQUERY_START_TRANSFER;
  // A refused start still writes its 12-byte header, so the failed status can be read from the
  // answer even though the request returns an error.
  EXPECT_EQ(Send(MMREQ_QUERY, in, 8, answer, 12), MMREQ_REFUSED);
  std::memcpy(header, answer, 12);
  EXPECT_EQ(header[2], MMQUERY_STATUS_FAILED);
  in[1] = MMQUERY_STOP_TRANSFER;
  // Stop fails as well, because the running mark was never left set.
  EXPECT_EQ(Send(MMREQ_QUERY, in, 8, answer, 12), MMREQ_REFUSED);
  in[1] = 0x54430009;
  EXPECT_EQ(Send(MMREQ_QUERY, in, 8, answer, 64), MMREQ_REFUSED);
}

// Detection on a parameter record takes a table of 1 to 40 bytes, as from the adapter's copy; the record
// carries its first twenty, among which lie the bytes it decodes.
TEST_F(MmRequests, DetectionOnARecordTakesTablesOfOneTo40Bytes) {
  struct Case {
    ULONG length, status;
  } cases[] = {{0, MMQUERY_STATUS_FAILED}, {1, MMQUERY_STATUS_OK},  {20, MMQUERY_STATUS_OK},
               {30, MMQUERY_STATUS_OK},    {40, MMQUERY_STATUS_OK}, {41, MMQUERY_STATUS_FAILED}};
  for (const Case& c : cases) {
    UCHAR detect[12 + 34] = {};
    const ULONG sub = MMQUERY_DETECT_HARDWARE, revision = 0;
    std::memcpy(detect + 4, &sub, 4);
    const UCHAR table[] = {5, 0, 3, 15};
    std::memcpy(detect + 12 + 4, table, sizeof table);
    std::memcpy(detect + 12 + 24, &c.length, 4);
    std::memcpy(detect + 12 + 28, &revision, 4);
    detect[12 + 32] = 0xFF;
    UCHAR answer[16] = {};
    // A bad table length does not fail the request itself; it shows only in the header's status
    // and in a zero hardware mask.
    ASSERT_EQ(Send(MMREQ_QUERY, detect, sizeof detect, answer, 16), 0u) << c.length;
    ULONG reply[4];
    std::memcpy(reply, answer, 16);
    EXPECT_EQ(reply[2], c.status) << c.length;
    // A length of 1 gives the same mask as 40, although the table has four meaningful bytes: the
    // length is checked for range but does not limit which record bytes are decoded.
    EXPECT_EQ(reply[3], c.status == MMQUERY_STATUS_OK ? 0x4u | 0x2 | 0x400 | 0x80 : 0u) << c.length;
  }
}

}  // namespace

// The escape interface: a table of codes with short, missing and good records; what the handlers get;
// the plain answers; and the checks that keep caller pointers and sizes out of the handlers.
#include <gtest/gtest.h>

#include <vector>

#include <algorithm>
#include <array>

#include "cmm_escape.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::Handlers;
using halvicor_test::HalvicorTest;

// Success is Enc(0). Answers that were not encoded, such as 0, 2, 3, 4 or 122, are compared as
// bare numbers in the tests below.
constexpr ULONG kOk = 0x7FFFFFFF;
// The XOR flips the low 31 bits and is its own inverse: 104 becomes 0x7FFFFF97, and encoding that
// again gives 104.
constexpr ULONG Enc(ULONG r) { return r ^ 0x7FFFFFFF; }

// Shared setup for the escape tests. The buffers are much larger than the sizes the tests claim
// for them, so a write past a claimed size lands in memory that a test can still inspect. The
// client is just the address of a local word, used to check that the same pointer reaches the
// handler.
class Escapes : public HalvicorTest {
 protected:
  CMM_CLIENT* client = reinterpret_cast<CMM_CLIENT*>(&client_word);
  ULONG client_word = 0;
  alignas(16) std::array<UCHAR, 4096> in{};
  alignas(16) std::array<UCHAR, 4096> out{};

  // Size and presence are independent: an absent buffer is passed as null while its size stays as
  // given. That lets a test claim 48 bytes and supply no pointer.
  ULONG Call(ULONG code, ULONG cj_in, bool in_present, ULONG cj_out, bool out_present) {
    return CMMQS_Escape(client, code, cj_in, in_present ? in.data() : nullptr, cj_out,
                        out_present ? out.data() : nullptr);
  }
  // The index counts dwords, so OutDword(3) reads the bytes at +12, whereas SetIn takes a byte
  // offset.
  ULONG OutDword(unsigned i) const {
    ULONG v;
    std::memcpy(&v, out.data() + 4 * i, 4);
    return v;
  }
  void SetIn(unsigned offset, ULONG v) { std::memcpy(in.data() + offset, &v, 4); }
  // Names come back in call order, so comparing with a one-element vector checks both which
  // handler ran and that it ran once.
  std::vector<std::string> Called() const {
    std::vector<std::string> names;
    for (const auto& c : Handlers().calls) names.push_back(c.name);
    return names;
  }
};

// One call and its expected outcome. The sizes are what the caller claims, independent of whether
// the matching pointer is passed.
struct Case {
  ULONG code;
  ULONG in;
  bool in_present;
  ULONG out;
  bool out_present;
  ULONG answer;
  const char* handler;  // null: no handler runs
};

TEST_F(Escapes, RecordChecksTable) {
  const ULONG mem = CMM_MEMORY_REQUEST_SIZE, diag = CMM_DIAG_REQUEST_SIZE, slot = CMM_SLOT_REQUEST_SIZE;
  const ULONG qc = QS_QUEUE_CONTROL_REQUEST_SIZE, desc = CMM_SURFACE_DESC_SIZE;
  const ULONG cb = QS_CMDBUF_REQUEST_SIZE;  // holds a client address: pointer-sized
  // Good rows are paired with rows one byte short or with a buffer missing, so each limit is seen
  // from both sides. Where both records are checked, the code in the answer tells which one
  // failed: 0x7FFFFF97 is Enc(104) for the input and 0x7FFFFF96 is Enc(105) for the output. These
  // literals, like 0x7FFFF7FF for 2048, also pin the encoding without relying on Enc.
  const Case cases[] = {
      // queue server: failures answer 2048
      {0x600301, cb, true, cb, true, kOk, "QS_AllocCommandBuffer"},
      {0x600301, cb - 1, true, cb, true, Enc(2048), nullptr},
      {0x600301, cb, true, cb, false, Enc(2048), nullptr},
      {0x600302, cb, true, cb + 1, true, Enc(2048), nullptr},
      {0x600303, cb, true, cb, true, kOk, "QS_SubmitBuffer"},
      {0x600303, cb, true, 0, false, 0x7FFFF7FF, nullptr},
      {0x600304, 12, true, 0, false, kOk, "QS_WaitTimeStamp"},
      {0x600304, 11, true, 0, false, Enc(2048), nullptr},
      {0x600305, 16, true, 0, false, kOk, "QS_WaitAnyTimeStamp"},
      {0x600306, 16, false, 0, false, Enc(2048), nullptr},
      {0x600307, 48, true, 48, true, kOk, "QS_QueryCaps"},
      {0x600308, 4, true, 4, true, kOk, "QS_CreateContext"},
      {0x600308, 4, true, 0, true, Enc(2048), nullptr},
      {0x600309, 4, true, 0, false, kOk, "QS_DestroyContext"},
      {0x600309, 8, true, 0, false, Enc(2048), nullptr},
      {0x600309, 4, false, 0, false, Enc(2048), nullptr},
      {0x60030A, 0, false, 0, false, kOk, nullptr},
      {0x60030A, 77, true, 3, true, kOk, nullptr},
      {0x60030B, 0, false, 0, false, kOk, "QS_Flush"},
      {0x60030C, 32, true, 32, true, kOk, "QS_AttachWindow"},
      {0x60030D, 4, true, 0, false, kOk, "QS_DetachWindow"},
      {0x60030D, 3, true, 0, false, Enc(2048), nullptr},
      {0x60030E, qc, true, qc, true, kOk, "QS_QueueControl"},
      {0x60030E, qc - 1, true, qc, true, Enc(2048), nullptr},
      {0x60030F, QS_WRITEBACK_REQUEST_SIZE, true, QS_WRITEBACK_REQUEST_SIZE, true, kOk, "QS_RefreshWriteBack"},
      {0x60030F, QS_WRITEBACK_REQUEST_SIZE - 4, true, QS_WRITEBACK_REQUEST_SIZE, true, Enc(2048), nullptr},
      {0x600310, 40, true, 64, true, kOk, "QS_QueryContextStamp"},
      {0x600310, 40, true, 0, false, kOk, "QS_QueryContextStamp"},
      {0x600310, 4, true, 64, true, kOk, "QS_QueryContextStamp"},
      {0x600310, 39, true, 0, false, kOk, "QS_QueryContextStamp"},
      {0x600310, 3, true, 0, false, Enc(2048), nullptr},
      {0x600310, 40, true, 63, true, Enc(2048), nullptr},
      {0x600310, 40, true, 64, false, Enc(2048), nullptr},
      {0x6003F0, QS_DRM_OPEN_SIZE, true, QS_DRM_OPEN_SIZE, true, kOk, "QS_DrmOpen"},
      {0x6003F0, QS_DRM_OPEN_SIZE - 1, true, QS_DRM_OPEN_SIZE, true, Enc(2048), nullptr},
      {0x6003F2, 1664, true, 1664, true, kOk, "QS_DrmLock"},
      {0x6003F4, 36, true, 36, true, kOk, "QS_DrmGetClipRects"},
      {0x6003F4, 48, true, 100, true, kOk, "QS_DrmGetClipRects"},
      {0x6003F4, 40, true, 100, true, Enc(2048), nullptr},
      {0x6003F4, 36, true, 35, true, Enc(2048), nullptr},
      // memory manager: input failures 104, output failures 105
      {0x600400, mem, true, 32, true, kOk, "CMM_AllocMemory"},
      {0x600400, mem - 1, true, 32, true, Enc(104), nullptr},
      {0x600400, mem, true, 31, true, Enc(105), nullptr},
      {0x600401, mem, true, 0, false, kOk, "CMM_FreeMemory"},
      {0x600401, mem, false, 0, false, Enc(104), nullptr},
      {0x600402, 80, true, desc, true, kOk, "CMM_AllocSurface"},
      {0x600402, 79, true, desc, true, 0x7FFFFF97, nullptr},
      {0x600402, 80, true, desc - 1, true, 0x7FFFFF96, nullptr},
      {0x600403, 48, true, 0, false, kOk, "CMM_FreeSurface"},
      {0x600404, 48, true, desc, true, kOk, "CMM_LockSurface"},
      {0x600405, 48, true, desc, false, Enc(105), nullptr},
      {0x600406, 47, true, desc, true, Enc(104), nullptr},
      {0x600407, 48, true, 0, false, kOk, "CMM_SetSurfaceTiling"},
      {0x600408, 48, true, 0, false, kOk, "CMM_ReleaseSurfaceRegisters"},
      {0x600409, 0, false, 256, true, kOk, "CMM_QueryStatistics"},
      {0x600409, 0, false, 255, true, Enc(105), nullptr},
      {0x60040A, diag, true, 40, true, Enc(105), nullptr},  // command 0 dumps through a caller pointer
      {0x60040A, diag - 4, true, 40, true, Enc(104), nullptr},
      {0x60040A, diag, true, 44, true, Enc(105), nullptr},
      {0x60040B, 32, true, 32, true, kOk, "CMM_MapMemory"},
      {0x60040C, 32, true, 0, false, kOk, "CMM_UnmapMemory"},
      {0x60040D, 48, true, 0, false, kOk, "CMM_ReleaseSurfaceBlocks"},
      {0x60040D, 48, true, 4, true, Enc(105), nullptr},
      {0x60040E, 16, true, 60, true, kOk, "CMM_QueryPoolUsage"},
      {0x60040E, 16, true, 59, true, Enc(105), nullptr},
      {0x60040F, slot, true, 4, true, kOk, "CMM_AllocHwSlots"},  // count 0 means one slot
      {0x60040F, slot, true, 0, true, Enc(105), nullptr},
      {0x60040F, slot - 1, true, 4, true, Enc(104), nullptr},
      {0x600410, slot + 4, true, 0, false, kOk, "CMM_FreeHwSlots"},
      {0x600410, slot, true, 0, false, Enc(104), nullptr},
      {0x600411, 24, true, desc, true, kOk, "CMM_AllocBufferSurface"},
      {0x600411, 40, true, desc, true, kOk, "CMM_AllocBufferSurface"},
      {0x600411, 32, true, desc, true, Enc(104), nullptr},
      {0x600412, 16, true, 16, true, kOk, "CMM_MapSurfaceToProcess"},
      {0x600413, 16, true, 0, false, kOk, "CMM_UnmapSurfaceFromProcess"},
      {0x600413, 15, true, 0, false, Enc(104), nullptr},
      // outside the table: plain 2
      {0x600500, 4, true, 4, true, 2, nullptr},
      {0x6003F1, 2096, true, 2096, true, 2, nullptr},
      {0x600311, 40, true, 64, true, 2, nullptr},
      {0x600003, 0, false, 0, false, 2, nullptr},
  };
  // Zeroed input makes the content-dependent rows predictable: a slot count of 0 needs a 4-byte
  // output, diagnostics command 0 is refused, and a clip request asks for no rectangles. The reset
  // keeps one row's recorded calls from counting in the next.
  for (const Case& c : cases) {
    Handlers().reset();
    in.fill(0);
    out.fill(0);
    SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << c.code << std::dec << " in " << c.in << " out " << c.out);
    EXPECT_EQ(Call(c.code, c.in, c.in_present, c.out, c.out_present), c.answer);
    // A null handler does not imply failure: 0x60030A answers kOk with no handler run. The ASSERT
    // on the names has to come before calls[0], since indexing an empty list is undefined.
    if (c.handler) {
      ASSERT_EQ(Called(), std::vector<std::string>{c.handler});
      EXPECT_EQ(Handlers().calls[0].client, client);
    } else {
      EXPECT_TRUE(Called().empty());
    }
  }
}

TEST_F(Escapes, AFailedCheckWritesNothing) {
  struct F {
    ULONG code;
    ULONG cj_in;
    ULONG cj_out;
  };
  // Each row has one size that does not fit, on the input or the output side. The slot row has
  // good sizes for two slots but fails on its count, which comes from the byte pattern written
  // below.
  for (F f : {F{QSESC_SUBMIT_BUFFER, 63, 64}, F{QSESC_QUERY_CAPS, 48, 47}, F{QSESC_CREATE_CONTEXT, 3, 4},
              F{QSESC_DRM_GET_CLIP_RECTS, 40, 64}, F{CMMESC_ALLOC_SURFACE, 80, CMM_SURFACE_DESC_SIZE - 1},
              F{CMMESC_LOCK_SURFACE, 47, CMM_SURFACE_DESC_SIZE},
              F{CMMESC_QUERY_STATISTICS, 0, 255}, F{CMMESC_QUERY_POOL_USAGE, 15, 60}, F{CMMESC_ALLOC_MEMORY, 0, 32},
              F{CMMESC_ALLOC_HW_SLOTS, CMM_SLOT_REQUEST_SIZE, 8}}) {
    // With this pattern a dword read from these 64 bytes is at least 0x03020100, far more than the
    // 64 slots that may be asked for.
    for (unsigned i = 0; i < 64; ++i) in[i] = static_cast<UCHAR>(i);
    out.fill(0xEE);
    std::array<UCHAR, 4096> before = in;
    // An input size of 0 also drops the pointer, so the statistics row is a proper call apart from
    // its output being one byte short of 256.
    ULONG answer = Call(f.code, f.cj_in, f.cj_in != 0, f.cj_out, true);
    EXPECT_NE(answer, kOk) << std::hex << f.code;
    // All 4096 bytes are compared, not just the claimed output size, so a stray write beyond the
    // record is caught too.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](UCHAR b) { return b == 0xEE; })) << std::hex << f.code;
    EXPECT_EQ(in, before) << std::hex << f.code;
    EXPECT_TRUE(Called().empty());
  }
}

TEST_F(Escapes, HandlerResultsAreEncodedAndPlainAnswersAreNot) {
  // Flush takes no records, so no size check can interfere and the answer depends on the handler's
  // result alone. For example, 2 comes back as 0x7FFFFFFD, distinct from the plain 2 for an
  // unknown code.
  for (ULONG r : {0u, 2u, 104u, 2048u, 0x40000u, 0x4000000u}) {
    Handlers().result = r;
    EXPECT_EQ(Call(QSESC_FLUSH, 0, false, 0, false), r ^ 0x7FFFFFFF);
  }
  EXPECT_EQ(Call(QSESC_FLUSH, 0, false, 0, false), 0x7FFFFFFFu ^ 0x4000000u);
}

TEST_F(Escapes, SupportQueryReportsTheBuiltHandlers) {
  struct Q {
    ULONG code;
    ULONG answer;
  };
  // The answer is plain 0 for supported and 2 for not. 0x600310 against 0x600311 marks the end of
  // the queue server's range, and 0x600414 is one past the memory manager's. 0x60030A counts as
  // supported although it runs no handler.
  for (Q q : {Q{0x600001, 0}, Q{0x600002, 0}, Q{0x600300, 0}, Q{0x60030A, 0}, Q{0x600310, 0}, Q{0x600400, 0},
              Q{0x600311, 2}, Q{0x6003F1, 2}, Q{0x6003F3, 2}, Q{0x600414, 2}, Q{0x400000, 2}}) {
    SetIn(0, q.code);
    EXPECT_EQ(Call(CMMESC_QUERY_SUPPORT, 4, true, 0, false), q.answer) << std::hex << q.code;
  }
  SetIn(0, 0x600001);
  // An output record is refused with 4 even when the input is right. An input of the wrong size or
  // without a pointer answers 3.
  EXPECT_EQ(Call(CMMESC_QUERY_SUPPORT, 4, true, 4, true), 4u);
  EXPECT_EQ(Call(CMMESC_QUERY_SUPPORT, 8, true, 0, false), 3u);
  EXPECT_EQ(Call(CMMESC_QUERY_SUPPORT, 4, false, 0, false), 3u);
  // Every code of the table is supported: the queue server's, direct rendering's and the memory
  // manager's, each served by its handler; none between them.
  std::vector<ULONG> table = {0x600001, 0x600002, 0x6003F0, 0x6003F2, 0x6003F4};
  for (ULONG code = 0x600300; code <= 0x600310; ++code) table.push_back(code);
  for (ULONG code = 0x600400; code <= 0x600413; ++code) table.push_back(code);
  // 5 single codes, 17 from 0x600300 to 0x600310 and 20 from 0x600400 to 0x600413 make 42. The
  // count guards the two loops' bounds.
  ASSERT_EQ(table.size(), 42u);
  for (ULONG code : table) {
    SetIn(0, code);
    EXPECT_EQ(Call(CMMESC_QUERY_SUPPORT, 4, true, 0, false), 0u) << std::hex << code;
    // Calling the code with no records usually fails its size check, which is enough here: a
    // failed check has a different answer from an unknown code. This keeps the support query and
    // the dispatch in agreement when a code is added or removed.
    EXPECT_NE(Call(code, 0, false, 0, false), CMMESC_UNSUPPORTED) << std::hex << code << " has its handler";
  }
}

TEST_F(Escapes, VersionEscapeWritesOnlyWithItsExactRecords) {
  out.fill(0xEE);
  // The version takes no input, so a present one answers 3 even though the output is right. An
  // output that is not exactly 4 bytes, or is null, answers 4. The 0xEE fill shows that neither
  // refusal touched the buffer.
  EXPECT_EQ(Call(CMMESC_GET_VERSION, 4, true, 4, true), 3u);
  EXPECT_EQ(OutDword(0), 0xEEEEEEEEu) << "nothing written";
  EXPECT_EQ(Call(CMMESC_GET_VERSION, 0, false, 8, true), 4u);
  EXPECT_EQ(Call(CMMESC_GET_VERSION, 0, false, 4, false), 4u);
  EXPECT_EQ(OutDword(0), 0xEEEEEEEEu);
  EXPECT_EQ(Call(CMMESC_GET_VERSION, 0, false, 4, true), 0u);
  EXPECT_EQ(OutDword(0), 0x10000u);
}

TEST_F(Escapes, QueueServerVersionHandshake) {
  struct V {
    ULONG version;
    ULONG cj;
    ULONG answer;
  };
  // Only 0x11001 matches. A lower version gives 0x7FFFFFBF, which is Enc(0x40), and a higher one
  // 0x7FFFFFCF, which is Enc(0x30). An input under 4 bytes answers a plain 122, but 8 bytes pass,
  // so the size here is a minimum and not an exact match.
  for (V v : {V{0x11001, 4, 0x7FFFFFFF}, V{0x11000, 4, 0x7FFFFFBF}, V{0x11002, 4, 0x7FFFFFCF}, V{0x11001, 2, 122},
              V{0x11001, 0, 122}, V{0x11001, 8, 0x7FFFFFFF}}) {
    SetIn(0, v.version);
    EXPECT_EQ(Call(QSESC_CHECK_VERSION, v.cj, v.cj != 0, 0, false), v.answer) << std::hex << v.version << " " << v.cj;
  }
  EXPECT_EQ(Call(QSESC_CHECK_VERSION, 4, false, 0, false), 122u);
  // With the engine stopped the answer is Enc(0x10) even for a missing input, which otherwise
  // gives 122. The engine check therefore has to come before the input check.
  Handlers().engine_started = FALSE;
  SetIn(0, 0x11001);
  EXPECT_EQ(Call(QSESC_CHECK_VERSION, 4, true, 0, false), 0x7FFFFFEFu);
  EXPECT_EQ(Call(QSESC_CHECK_VERSION, 0, false, 0, false), 0x7FFFFFEFu) << "whatever the input";
}

TEST_F(Escapes, InPlaceCodesHandTheHandlerACopyInTheOutput) {
  const ULONG cb = QS_CMDBUF_REQUEST_SIZE;
  // The bytes start at 1 and the output is filled with 0xAA, so the compare below can only succeed
  // if the record was really copied.
  for (unsigned i = 0; i < cb; ++i) in[i] = static_cast<UCHAR>(i + 1);
  out.fill(0xAA);
  EXPECT_EQ(Call(QSESC_SUBMIT_BUFFER, cb, true, cb, true), kOk);
  ASSERT_EQ(Handlers().calls.size(), 1u);
  // The handler works directly on the caller's output, so whatever it changes in the record is
  // already in place when the call returns. The byte after the record must keep its fill.
  EXPECT_EQ(Handlers().calls[0].record, out.data());
  EXPECT_EQ(std::memcmp(out.data(), in.data(), cb), 0);
  EXPECT_EQ(out[cb], 0xAA);

  // The create-context output starts as the input's dword; flag 1.
  Handlers().reset();
  SetIn(0, 0x1234);
  EXPECT_EQ(Call(QSESC_CREATE_CONTEXT, 4, true, 4, true), kOk);
  EXPECT_EQ(OutDword(0), 0x1234u);
  EXPECT_EQ(Handlers().calls[0].values, std::vector<ULONG>{1});

  // A 48-byte clip request passes only its first 36 bytes on (its room fits the output as it is).
  Handlers().reset();
  SetIn(0, 36);
  // This dword is the rectangle room. The pattern written above would otherwise be read as a huge
  // room and cut to fit, and the first 36 bytes would no longer equal the input.
  SetIn(12, 0);
  out.fill(0x5A);
  EXPECT_EQ(Call(QSESC_DRM_GET_CLIP_RECTS, 48, true, 48, true), kOk);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 36), 0);
  // The last 12 bytes of the 48-byte input must not reach the output, so the fill survives there.
  for (unsigned i = 36; i < 48; ++i) EXPECT_EQ(out[i], 0x5A) << i;

  // The wait codes pass the input's dwords.
  Handlers().reset();
  SetIn(0, 7);
  SetIn(4, 8);
  SetIn(8, 9);
  SetIn(12, 10);
  EXPECT_EQ(Call(QSESC_WAIT_TIME_STAMP_EX, 16, true, 0, false), kOk);
  EXPECT_EQ(Handlers().calls[0].values, (std::vector<ULONG>{7, 8, 9, 10}));
}

TEST_F(Escapes, MemoryCodesWriteTheOutputSizeFieldFirst) {
  const ULONG desc = CMM_SURFACE_DESC_SIZE;
  struct S {
    ULONG code;
    ULONG cj_in;
    ULONG cj_out;
    ULONG size_field;
  };
  // Statistics with 300 bytes and pool usage with 77 exceed their minimums of 256 and 60, and the
  // field holds 300 and 77. So the size written is the one the caller passed, not a constant of
  // the record.
  for (S s : {S{CMMESC_ALLOC_SURFACE, 80, desc, desc}, S{CMMESC_DESCRIBE_SURFACE, 48, desc, desc},
              S{CMMESC_MAP_MEMORY, 32, 32, 32}, S{CMMESC_QUERY_STATISTICS, 0, 300, 300},
              S{CMMESC_QUERY_POOL_USAGE, 16, 77, 77}, S{CMMESC_MAP_SURFACE_TO_PROCESS, 16, 16, 16},
              S{CMMESC_ALLOC_BUFFER_SURFACE, 40, desc, desc}}) {
    // Clearing the output for each row ensures that the size field read back was written by this
    // call and not left by the previous one.
    out.fill(0);
    EXPECT_EQ(Call(s.code, s.cj_in, s.cj_in != 0, s.cj_out, true), kOk);
    EXPECT_EQ(OutDword(0), s.size_field) << std::hex << s.code;
  }
}

TEST_F(Escapes, AMemoryObjectFromUserModeCarriesNoRoutine) {
  CMM_MEMORY_REQUEST r{};
  r.ulSize = CMM_MEMORY_REQUEST_SIZE;
  // The sizes are good here, so the 104 comes from the usage alone. The refusal happens before the
  // handler runs.
  r.ulUsage = CMM_MEMORY_USAGE_USER_ROUTINE;
  r.pvData = reinterpret_cast<PVOID>(0xDEADBEEF);
  std::memcpy(in.data(), &r, sizeof r);
  EXPECT_EQ(Call(CMMESC_ALLOC_MEMORY, CMM_MEMORY_REQUEST_SIZE, true, 32, true), Enc(104));
  EXPECT_TRUE(Called().empty());

  // Only the usage changes; pvData still holds 0xDEADBEEF. The request is now accepted, and the
  // null the handler sees proves the pointer was cleared on the way.
  r.ulUsage = 1;
  std::memcpy(in.data(), &r, sizeof r);
  EXPECT_EQ(Call(CMMESC_ALLOC_MEMORY, CMM_MEMORY_REQUEST_SIZE, true, 32, true), kOk);
  ASSERT_EQ(Called(), std::vector<std::string>{"CMM_AllocMemory"});
  CMM_MEMORY_REQUEST seen;
  std::memcpy(&seen, Handlers().calls[0].bytes.data(), sizeof seen);
  EXPECT_EQ(seen.ulUsage, 1u);
  EXPECT_EQ(seen.pvData, nullptr) << "the caller's pointer is not passed on";
  EXPECT_EQ(OutDword(0), 32u);
}

TEST_F(Escapes, DiagnosticsThatWriteThroughACallerPointerAreRefused) {
  CMM_DIAG_REQUEST r{};
  r.ulSize = CMM_DIAG_REQUEST_SIZE;
  CMM_SetDiagBuffer(&r, reinterpret_cast<PVOID>(0x1000));
  // These commands are refused with the output error 105, although both sizes are the ones
  // accepted for the commands below.
  for (ULONG command : {0u, 3u, 4u, 15u}) {
    r.ulCommand = command;
    std::memcpy(in.data(), &r, sizeof r);
    EXPECT_EQ(Call(CMMESC_DIAGNOSTICS, CMM_DIAG_REQUEST_SIZE, true, 40, true), Enc(105)) << command;
  }
  EXPECT_TRUE(Called().empty());
  // The refusal goes by command number: even 99 is passed on to the handler. For all four the
  // buffer address 0x1000 is still in the caller's request, but the handler's copy has null in its
  // place.
  for (ULONG command : {10u, 11u, 16u, 99u}) {
    Handlers().reset();
    r.ulCommand = command;
    std::memcpy(in.data(), &r, sizeof r);
    EXPECT_EQ(Call(CMMESC_DIAGNOSTICS, CMM_DIAG_REQUEST_SIZE, true, 40, true), kOk) << command;
    ASSERT_EQ(Called(), std::vector<std::string>{"CMM_Diagnostics"});
    CMM_DIAG_REQUEST seen;
    std::memcpy(&seen, Handlers().calls[0].bytes.data(), sizeof seen);
    EXPECT_EQ(seen.ulCommand, command);
    EXPECT_EQ(CMM_DiagBuffer(&seen), nullptr);
  }
}

TEST_F(Escapes, SlotArraysMustHoldExactlyTheSlotsOfTheCount) {
  struct C {
    ULONG count;
    ULONG out;
    bool ok;
  };
  // The output must be exactly 4 bytes per slot, with a count of 0 treated as 1, so 5 slots need
  // 20 bytes and both 16 and 24 fail. The count is capped at 64: 65 fails even with its matching
  // 260 bytes. The cap also stops overflow, as 0x40000001 * 4 wraps to 4 in 32 bits and would
  // match the 4-byte output.
  for (C c : {C{0, 4, true}, C{1, 4, true}, C{5, 20, true}, C{5, 16, false}, C{5, 24, false}, C{64, 256, true},
              C{65, 260, false}, C{0x40000001, 4, false}, C{0xFFFFFFFF, 0, false}}) {
    Handlers().reset();
    CMM_SLOT_REQUEST r{};
    r.ulSize = CMM_SLOT_REQUEST_SIZE;
    r.ulCount = c.count;
    std::memcpy(in.data(), &r, sizeof r);
    ULONG answer = Call(CMMESC_ALLOC_HW_SLOTS, CMM_SLOT_REQUEST_SIZE, true, c.out, true);
    EXPECT_EQ(answer, c.ok ? kOk : Enc(105)) << "count " << c.count << " out " << c.out;
    if (c.ok) {
      ASSERT_EQ(Handlers().calls.size(), 1u);
      CMM_SLOT_REQUEST seen;
      std::memcpy(&seen, Handlers().calls[0].bytes.data(), sizeof seen);
      // The request's own slot pointer is left null by the test, so the address seen here was put
      // in by the escape layer.
      EXPECT_EQ(seen.pulSlots, reinterpret_cast<PULONG>(out.data())) << "the output holds the slots";
    }
  }
}

TEST_F(Escapes, FreedSlotsComeFromTheEscapeBufferNotFromACallerPointer) {
  CMM_SLOT_REQUEST r{};
  r.ulSize = CMM_SLOT_REQUEST_SIZE;
  r.ulCount = 3;
  r.pulSlots = reinterpret_cast<PULONG>(0xBAD0);
  std::memcpy(in.data(), &r, sizeof r);
  // The slot numbers follow the request directly in the same input buffer. The handler must report
  // 4, 9 and 12, which it could not have read through the address 0xBAD0 in the request.
  SetIn(CMM_SLOT_REQUEST_SIZE, 4);
  SetIn(CMM_SLOT_REQUEST_SIZE + 4, 9);
  SetIn(CMM_SLOT_REQUEST_SIZE + 8, 12);
  EXPECT_EQ(Call(CMMESC_FREE_HW_SLOTS, CMM_SLOT_REQUEST_SIZE + 12, true, 0, false), kOk);
  ASSERT_EQ(Called(), std::vector<std::string>{"CMM_FreeHwSlots"});
  EXPECT_EQ(Handlers().calls[0].values, (std::vector<ULONG>{4, 9, 12}));
  // The slots must be there, and no more than the count says.
  Handlers().reset();
  // Three slots need 12 bytes after the request. 8 bytes hold too few and 16 too many, and both
  // are input errors.
  EXPECT_EQ(Call(CMMESC_FREE_HW_SLOTS, CMM_SLOT_REQUEST_SIZE + 8, true, 0, false), Enc(104));
  EXPECT_EQ(Call(CMMESC_FREE_HW_SLOTS, CMM_SLOT_REQUEST_SIZE + 16, true, 0, false), Enc(104));
  // 65 slots come with their full 260 bytes, so only the limit of 64 can cause the refusal.
  r.ulCount = 65;
  std::memcpy(in.data(), &r, sizeof r);
  EXPECT_EQ(Call(CMMESC_FREE_HW_SLOTS, CMM_SLOT_REQUEST_SIZE + 260, true, 0, false), Enc(104));
  EXPECT_TRUE(Called().empty());
}

TEST_F(Escapes, QueueControlCannotReadTheRecoveryLogIntoACallerBuffer) {
  QS_QUEUE_CONTROL_REQUEST r{};
  r.ulSize = QS_QUEUE_CONTROL_REQUEST_SIZE;
  r.flFlags = QS_QUEUE_CONTROL_READ_LOG;
  r.ulLogLength = 64;
  r.pvLogBuffer = reinterpret_cast<PVOID>(0x7000);
  std::memcpy(in.data(), &r, sizeof r);
  // The record sizes are right, so the answer is the bad-parameter code and comes from the
  // read-log flag.
  EXPECT_EQ(Call(QSESC_QUEUE_CONTROL, sizeof r, true, sizeof r, true), Enc(QS_ERR_BAD_PARAMETER));
  EXPECT_TRUE(Called().empty());
  // The log length and buffer address stay in the request, which shows that they do no harm
  // without the flag. 0x5000001 checks a combination of bits as well as single ones.
  for (ULONG flags : {0x4000000u, 0x2000000u, 0x5000001u, 0x1000000u}) {
    Handlers().reset();
    r.flFlags = flags;
    std::memcpy(in.data(), &r, sizeof r);
    EXPECT_EQ(Call(QSESC_QUEUE_CONTROL, sizeof r, true, sizeof r, true), kOk) << std::hex << flags;
    EXPECT_EQ(Called(), std::vector<std::string>{"QS_QueueControl"});
  }
}

// The clip handler writes the answers of the record form its size field names and then as many
// rectangles as the room at +12 allows; only the escape layer knows how large the output is.
TEST_F(Escapes, ClipRectanglesStayInsideTheOutput) {
  struct C {
    ULONG size_field;
    ULONG room;
    ULONG cj_in;
    ULONG cj_out;
    bool ok;
    // The room the handler finds at +12 of its record, after the escape layer has cut it.
    ULONG room_seen;
  };
  // The room becomes the smaller of the request and (output size - start) / 16, rounded down,
  // where the start is the size field but at least 36. Size 48 with 48 + 63 bytes gives 63 / 16 =
  // 3; size 20 with 84 bytes gives 48 / 16 = 3. If the start lies past the output the room is 0,
  // as with size 64 in 60 bytes, except that size 48 is refused outright.
  const C cases[] = {
      {48, 0, 36, 36, false, 0},  // the long form's answer at +36 has no room
      {48, 0, 48, 47, false, 0},
      {48, 0, 48, 48, true, 0},
      {48, 3, 48, 48 + 3 * 16, true, 3},
      {48, 4, 48, 48 + 3 * 16 + 15, true, 3},
      {36, 1000, 36, 36 + 2 * 16 + 8, true, 2},
      {36, 2, 48, 36 + 2 * 16, true, 2},
      {36, 0xFFFFFFFF, 36, 36, true, 0},
      // Sizes the handler has no form for: the room is cut all the same.
      {40, 1000, 36, 36, true, 0},
      {40, 1000, 36, 40 + 2 * 16 + 4, true, 2},
      {0, 1000, 36, 36 + 16, true, 1},
      {20, 1000, 48, 36 + 3 * 16, true, 3},
      {0xFFFFFFFF, 1000, 36, 36 + 4 * 16, true, 0},
      {64, 5, 48, 60, true, 0},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size_field << " room " << c.room << " out " << c.cj_out);
    Handlers().reset();
    in.fill(0);
    out.fill(0xEE);
    SetIn(0, c.size_field);
    SetIn(12, c.room);
    ULONG answer = Call(QSESC_DRM_GET_CLIP_RECTS, c.cj_in, true, c.cj_out, true);
    // A refused request must leave the output fill intact, including the part where the record
    // would have been copied.
    if (!c.ok) {
      EXPECT_EQ(answer, Enc(QS_ERR_BAD_SIZE));
      EXPECT_TRUE(Called().empty());
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](UCHAR b) { return b == 0xEE; }));
      continue;
    }
    EXPECT_EQ(answer, kOk);
    ASSERT_EQ(Called(), std::vector<std::string>{"QS_DrmGetClipRects"});
    // Only the room is adjusted. The size field goes through unchanged, even a value such as
    // 0xFFFFFFFF, and it is left to the handler to deal with it.
    EXPECT_EQ(OutDword(0), c.size_field);
    EXPECT_EQ(OutDword(3), c.room_seen);
  }
}

// The context-stamp query takes what was passed (a short record reads zeros past its end) and writes a
// whole answer or none.
TEST_F(Escapes, ContextStampQueryGetsWhatWasPassedAndAWholeAnswerOrNone) {
  for (unsigned i = 0; i < 40; ++i) in[i] = static_cast<UCHAR>(i + 1);
  EXPECT_EQ(Call(QSESC_QUERY_CONTEXT_STAMP, 40, true, 0, false), kOk);
  ASSERT_EQ(Handlers().calls.size(), 1u);
  // With no output the query is still accepted, and the handler is told so by a null answer
  // pointer.
  EXPECT_EQ(Handlers().calls[0].answer, nullptr);
  EXPECT_EQ(std::memcmp(Handlers().calls[0].bytes.data(), in.data(), 40), 0);
  Handlers().reset();
  // The input buffer still holds nonzero bytes after the first 12. Zeros in the handler's record
  // therefore prove that the copy stopped at the size passed.
  EXPECT_EQ(Call(QSESC_QUERY_CONTEXT_STAMP, 12, true, 0, false), kOk);
  ASSERT_EQ(Handlers().calls.size(), 1u);
  EXPECT_EQ(std::memcmp(Handlers().calls[0].bytes.data(), in.data(), 12), 0);
  EXPECT_TRUE(std::all_of(Handlers().calls[0].bytes.begin() + 12, Handlers().calls[0].bytes.begin() + 40,
                          [](UCHAR b) { return b == 0; }))
      << "zeros past what was passed";
  Handlers().reset();
  // An input longer than 40 bytes is accepted too. With a 64-byte output the handler is given the
  // caller's buffer itself to write its answer to.
  EXPECT_EQ(Call(QSESC_QUERY_CONTEXT_STAMP, 44, true, 64, true), kOk);
  EXPECT_EQ(Handlers().calls[0].answer, out.data());
}

}  // namespace

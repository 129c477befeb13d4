// The driver family's requests that go to the miniport: its blocks and values, messages and capability
// strings, the video BIOS's option list, the client events, a program's event registrations, the bus
// settings and the black box.
#include "tests/escape_rig.h"

#include <cstddef>
#include <functional>

namespace {

using namespace escape_rig;

// The video BIOS's option list and the choice of one of its entries.
TEST_F(EscapeTest, BiosOptionListAndChoice) {
  // One scripted BIOS answer and the list expected from it. The low byte of cx marks the options
  // on offer, bit n standing for 8 << n, and the high byte marks the chosen one by its bit. For
  // 0x0207 the low byte 7 gives 8, 16 and 32, and the high byte 2 is bit 1, so index is 1.
  struct QueryCase {
    const char* what;
    USHORT ax, cx;
    ULONG cjOut;
    ULONG result, count, index;
    std::vector<ULONG> values;
  };
  // In the sparse row 0x0190 offers bits 4 and 7, hence 8 << 4 = 128 and 8 << 7 = 1024, packed
  // without gaps; its chosen bit 0 is not on offer and the index comes back 0. A nonzero ax and an
  // empty low byte both end in result 2.
  const QueryCase queries[] = {
      {"three options, the second chosen", 0x0000, 0x0207, 256, 0, 3, 1, {8, 16, 32}},
      {"the third chosen (its bit, 4)", 0x0000, 0x0407, 256, 0, 3, 2, {8, 16, 32}},
      {"sparse bits", 0x0000, 0x0190, 300, 0, 2, 0, {128, 1024}},
      {"a failing status", 0x0100, 0x0207, 256, 2, 0, 0, {}},
      {"no options", 0x0000, 0x0200, 256, 2, 0, 0, {}},
      {"output short", 0x0000, 0x0207, 255, 4, 0, 0, {}},
  };
  for (const QueryCase& c : queries) {
    SCOPED_TRACE(c.what);
    mp_.bios_answer = MP_VIDEO_BIOS_CALL{};
    mp_.bios_answer.usAx = c.ax;
    mp_.bios_answer.usCx = c.cx;
    mp_.bios_asked.clear();
    // A request opens with a 16-byte head: the head's size, the request code and two zero dwords.
    // A payload, where there is one, starts at dword 4.
    std::vector<ULONG> in{16, DRVREQ_DAL_QUERY256, 0, 0};
    std::vector<BYTE> out(c.cjOut, 0xAB);
    ASSERT_EQ(Esc(0x7306, &in, &out), c.result);
    // A short output is turned down before the BIOS is called. Result 2 depends on what the BIOS
    // answered, so those rows go on to expect one call.
    if (c.result == 4) {
      EXPECT_TRUE(mp_.bios_asked.empty());
      continue;
    }
    ASSERT_EQ(mp_.bios_asked.size(), 1u);
    EXPECT_EQ(mp_.bios_asked[0].usAx, 0xA08B);
    EXPECT_EQ(mp_.bios_asked[0].usBx, 0x9000);
    if (c.result != 0) continue;
    EXPECT_EQ(D(out, 0), 256u);
    EXPECT_EQ(D(out, 1), 6u);
    EXPECT_EQ(D(out, 3), c.index);
    EXPECT_EQ(D(out, 4), c.count);
    // The list has eight places. Those past the count must read 0 and not the 0xAB the buffer was
    // filled with, so the driver has to clear them itself.
    for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(D(out, 5 + i), i < c.values.size() ? c.values[i] : 0u) << i;
    if (c.cjOut > 256) {
      EXPECT_EQ(out[256], 0xAB) << "written past the list";
    }
  }

  // cjIn is the payload length the call declares, sizeField the size written inside the payload.
  // They vary separately because they are refused differently: 252 bytes declared gives 3, a size
  // field of 252 gives 2.
  struct SetCase {
    const char* what;
    ULONG cjIn, sizeField, flags, chosen, count, cjOut;
    ULONG result;
    USHORT bit;  // what the BIOS is told (0: not asked to set)
  };
  const SetCase sets[] = {
      {"the third entry", 256, 256, 1, 2, 3, 8, 0, 4},
      {"the first entry", 256, 256, 1, 0, 3, 8, 0, 1},
      {"an index past the list", 256, 256, 1, 3, 3, 8, 2, 0},
      {"a count that is not the list's", 256, 256, 1, 0, 2, 8, 2, 0},
      {"flag bit 0 clear", 256, 256, 0, 0, 3, 8, 2, 0},
      {"size field short", 256, 252, 1, 0, 3, 8, 2, 0},
      {"payload short", 252, 256, 1, 0, 3, 8, 3, 0},
      {"output short", 256, 256, 1, 0, 3, 4, 4, 0},
  };
  // The double gives this answer to the query and to the set alike: ax 0 and three options (low
  // byte 7). A request must repeat that count of 3 and choose an index below it; the BIOS is then
  // told 1 << chosen, so index 2 goes out as cx 4.
  mp_.bios_answer = MP_VIDEO_BIOS_CALL{};
  mp_.bios_answer.usCx = 0x0107;
  for (const SetCase& c : sets) {
    SCOPED_TRACE(c.what);
    mp_.bios_asked.clear();
    std::vector<ULONG> in{16, DRVREQ_DAL_SET256, 0, 0};
    // The buffer holds the full 256 payload bytes in each row. The short-payload row only declares
    // less through the length passed to Esc, so nothing can read past the vector.
    in.resize(4 + 256 / 4);
    in[4] = c.sizeField, in[6] = c.flags, in[7] = c.chosen, in[8] = c.count;
    std::vector<BYTE> out(c.cjOut, 0xAB);
    ASSERT_EQ(Esc(0x7306, &in, &out, TRUE, 16 + c.cjIn), c.result);
    // A choice is checked against a list fetched for the same request: the query comes first and
    // the set, told apart by bx 0x9100, second. Refused rows stop before that second call.
    const bool setAsked = mp_.bios_asked.size() == 2 && mp_.bios_asked[1].usBx == 0x9100;
    EXPECT_EQ(setAsked, c.bit != 0);
    if (setAsked) {
      EXPECT_EQ(mp_.bios_asked[1].usCx, c.bit);
    }
    // A choice refused against the list (index or count) still gets its 8-byte reply, holding the
    // size and the result again. For the other refusals this test makes no claim about the output.
    if (c.result == 0 || (c.result == 2 && c.sizeField == 256 && c.flags)) {
      EXPECT_EQ(D(out, 0), 8u);
      EXPECT_EQ(D(out, 1), c.result);
    }
  }
}

// Requests that hand a block to the miniport: each at and around its sizes; a refusal reaches no miniport
// and writes nothing; the miniport's refusal is the request's own failure result. The miniport sees its
// record's size, not what the caller sent beyond it.
TEST_F(EscapeTest, MiniportBlocksAtAndAroundTheirSizes) {
  // The three requests differ in how strict they are. I2C wants exactly 192 bytes both ways;
  // northbridge wants exactly 64 in but accepts a larger output; compare accepts more than its 576
  // in and 8 out. Result 3 is a wrong payload size, 4 a wrong output size, 5 no payload, 6 no
  // output and 1 the miniport's refusal.
  struct Case {
    const char* name;
    ULONG code;
    ULONG cjPayload;
    ULONG cjOut;  // 0: no output
    bool fails;   // the miniport refuses
    ULONG result;
    ULONG ioctl;    // 0: none reaches the miniport
    ULONG sent_in;  // bytes the miniport receives
    ULONG written;  // output bytes the miniport fills
  };
  const Case cases[] = {
      {"I2C", DRVREQ_MINIPORT_BLOCK192, 192, 192, false, 0, IOCTL_MP_CAIL_I2C_TRANSFER, 192, 192},
      {"I2C, 188-byte payload", DRVREQ_MINIPORT_BLOCK192, 188, 192, false, 3, 0, 0, 0},
      {"I2C, 196-byte payload", DRVREQ_MINIPORT_BLOCK192, 196, 192, false, 3, 0, 0, 0},
      {"I2C, no output", DRVREQ_MINIPORT_BLOCK192, 192, 0, false, 6, 0, 0, 0},
      {"I2C, 196-byte output", DRVREQ_MINIPORT_BLOCK192, 192, 196, false, 4, 0, 0, 0},
      {"I2C, refused", DRVREQ_MINIPORT_BLOCK192, 192, 192, true, 1, IOCTL_MP_CAIL_I2C_TRANSFER, 0, 0},
      {"northbridge", DRVREQ_MINIPORT_BLOCK64, 64, 68, false, 0, IOCTL_MP_SET_NORTHBRIDGE_OPTIONS, 64, 64},
      {"northbridge, 68-byte payload", DRVREQ_MINIPORT_BLOCK64, 68, 64, false, 3, 0, 0, 0},
      {"northbridge, 60-byte output", DRVREQ_MINIPORT_BLOCK64, 64, 60, false, 4, 0, 0, 0},
      {"northbridge, refused", DRVREQ_MINIPORT_BLOCK64, 64, 64, true, 1, IOCTL_MP_SET_NORTHBRIDGE_OPTIONS, 0, 0},
      {"compare", DRVREQ_MINIPORT_BLOCK576, 580, 12, false, 0, IOCTL_MP_COMPARE_ADAPTERS, 576, 8},
      {"compare, 572-byte payload", DRVREQ_MINIPORT_BLOCK576, 572, 8, false, 3, 0, 0, 0},
      {"compare, 4-byte output", DRVREQ_MINIPORT_BLOCK576, 576, 4, false, 4, 0, 0, 0},
      {"compare, no payload", DRVREQ_MINIPORT_BLOCK576, 0, 8, false, 5, 0, 0, 0},
      {"compare, refused", DRVREQ_MINIPORT_BLOCK576, 576, 8, true, 1, IOCTL_MP_COMPARE_ADAPTERS, 0, 0},
  };
  for (const Case& c : cases) {
    mp_.sent.clear();
    // Rows that must not reach the miniport get a code that matches none of the requests here. A
    // call that slipped through would still show up in sent, which the double fills before it
    // decides on an answer.
    mp_.block_code = c.ioctl ? c.ioctl : 0xFFFF;
    mp_.block_fails = c.fails;
    // The double stores the input size only when it serves the block. It is cleared for each row
    // so that a refused request, which does reach the miniport, reads 0 and not the size left by
    // the row before.
    mp_.block_in = 0;
    std::vector<ULONG> in{16, c.code, 0, 0};
    in.resize(4 + c.cjPayload / 4, 0x11);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    ASSERT_EQ(mp_.sent.size(), c.ioctl ? 1u : 0u) << c.name;
    if (c.ioctl) {
      EXPECT_EQ(mp_.sent[0].first, c.ioctl) << c.name;
    }
    EXPECT_EQ(mp_.block_in, c.sent_in) << c.name;
    // The double fills its output with 0x5A, so the change back to 0xAB marks how much of the
    // caller's buffer was given over. In the first compare row bytes 0 to 7 are 0x5A and bytes 8
    // to 11 stay 0xAB.
    for (ULONG i = 0; i < c.cjOut; ++i)
      ASSERT_EQ(out[i], i < c.written ? 0x5A : 0xAB) << c.name << ", byte " << i;
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
}

TEST_F(EscapeTest, ClientStateRequestsSignalAndReleaseTheClientsEvent) {
  // The two requests go out under different codes and fail differently: a refused "on" gives 7, a
  // refused "off" gives 1. Both carry the same record, with operation 1 for on and 0 for off, and
  // both take exactly 32 payload bytes.
  struct Case {
    const char* name;
    ULONG code;
    ULONG cjPayload;
    bool fails;
    ULONG result;
    ULONG ioctl;  // 0: none reaches the miniport
    ULONG operation;
  };
  const Case cases[] = {
      {"on", DRVREQ_MINIPORT_STATE_ON, 32, false, 0, IOCTL_MP_SET_CLIENT_EVENT, 1},
      {"on, refused", DRVREQ_MINIPORT_STATE_ON, 32, true, 7, IOCTL_MP_SET_CLIENT_EVENT, 1},
      {"on, 28 bytes", DRVREQ_MINIPORT_STATE_ON, 28, false, 3, 0, 0},
      {"on, 36 bytes", DRVREQ_MINIPORT_STATE_ON, 36, false, 3, 0, 0},
      {"on, no payload", DRVREQ_MINIPORT_STATE_ON, 0, false, 5, 0, 0},
      {"off", DRVREQ_MINIPORT_STATE_OFF, 32, false, 0, IOCTL_MP_REGISTER_EVENT, 0},
      {"off, refused", DRVREQ_MINIPORT_STATE_OFF, 32, true, 1, IOCTL_MP_REGISTER_EVENT, 0},
      {"off, 36 bytes", DRVREQ_MINIPORT_STATE_OFF, 36, false, 3, 0, 0},
  };
  for (const Case& c : cases) {
    mp_.sent.clear();
    mp_.block_code = c.ioctl ? c.ioctl : 0xFFFF;
    mp_.block_fails = c.fails;
    std::vector<ULONG> in{16, c.code, 0, 0};
    in.resize(4 + c.cjPayload / 4, 0);
    // The id is the payload's second dword. The row without a payload has a vector of only four
    // dwords, so writing in[5] there would run past its end.
    if (c.cjPayload >= 8) in[5] = 32;  // the client id
    EXPECT_EQ(Esc(0x7306, &in, nullptr), c.result) << c.name;
    ASSERT_EQ(mp_.sent.size(), c.ioctl ? 1u : 0u) << c.name;
    if (!c.ioctl) continue;
    EXPECT_EQ(mp_.sent[0].first, c.ioctl) << c.name;
    MP_CLIENT_EVENT_REQUEST r;
    // The size is asserted before the copy, since the copy reads sizeof r bytes from the recorded
    // dwords.
    ASSERT_EQ(mp_.sent[0].second.size() * 4, MP_CLIENT_EVENT_REQUEST_SIZE) << c.name;
    std::memcpy(&r, mp_.sent[0].second.data(), sizeof r);
    // No event is passed along: the client is named by its id alone, which must arrive as the 32
    // the caller sent.
    EXPECT_EQ(r.pvEvent, nullptr) << c.name;
    EXPECT_EQ(r.ulClientId, 32u) << c.name;
    EXPECT_EQ(r.ulOperation, c.operation) << c.name;
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
}

TEST_F(EscapeTest, MiniportValuesBySubCode) {
  // The payload starts with its size and the sub-code, which selects the miniport request. View
  // flags reads a value and needs a 32-byte output; game gamma sends a value and is called without
  // one. An unlisted sub-code ends in result 1 like a refusal, but with nothing sent.
  struct Case {
    const char* name;
    std::vector<ULONG> payload;
    ULONG cjOut;  // 0: no output
    bool fails;   // the miniport refuses
    ULONG result;
    ULONG ioctl;  // 0: none reaches the miniport
    std::vector<ULONG> out;  // expected output dwords (empty: untouched)
  };
  const ULONG kVf = DRVREQ_VALUE_VIEW_FLAGS, kGg = DRVREQ_VALUE_GAME_GAMMA;
  // The view-flags reply is the size 32, the sub-code's 3, the value and a zero. A refusal by the
  // miniport still writes this reply with value 0, unlike a bad size, which leaves the output
  // alone. 0x5A5A5A5A is simply the double's fill byte read as a dword.
  const Case cases[] = {
      {"view flags", {32, kVf, 0, 0, 0, 0, 0, 0}, 32, false, 0, IOCTL_MP_QUERY_VIEW_FLAGS, {32, 3, 0x5A5A5A5A, 0}},
      {"view flags, refused: value 0", {32, kVf, 0, 0, 0, 0, 0, 0}, 32, true, 1, IOCTL_MP_QUERY_VIEW_FLAGS,
       {32, 3, 0, 0}},
      {"view flags, 28-byte output", {32, kVf, 0, 0, 0, 0, 0, 0}, 28, false, 4, 0, {}},
      {"view flags, no output", {32, kVf, 0, 0, 0, 0, 0, 0}, 0, false, 6, 0, {}},
      {"view flags, 28-byte payload", {32, kVf, 0, 0, 0, 0, 0}, 32, false, 3, 0, {}},
      {"game gamma", {32, kGg, 7, 0, 0, 0, 0, 0}, 0, false, 0, IOCTL_MP_SET_GAME_GAMMA, {}},
      {"game gamma, refused", {32, kGg, 7, 0, 0, 0, 0, 0}, 0, true, 1, IOCTL_MP_SET_GAME_GAMMA, {}},
      {"other sub-code", {32, 5, 7, 0, 0, 0, 0, 0}, 32, false, 1, 0, {}},
      {"no payload", {}, 32, false, 5, 0, {}},
  };
  for (const Case& c : cases) {
    mp_.sent.clear();
    mp_.block_code = c.ioctl ? c.ioctl : 0xFFFF;
    mp_.block_fails = c.fails;
    std::vector<ULONG> in{16, DRVREQ_MINIPORT_VALUE, 0, 0};
    in.insert(in.end(), c.payload.begin(), c.payload.end());
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    ASSERT_EQ(mp_.sent.size(), c.ioctl ? 1u : 0u) << c.name;
    // Just the value travels to the miniport, not the 32-byte payload around it: one dword, the 7
    // from the payload's third place.
    if (c.ioctl == IOCTL_MP_SET_GAME_GAMMA) {
      EXPECT_EQ(mp_.sent[0].second, std::vector<ULONG>{7}) << c.name;
    }
    if (c.out.empty()) {
      EXPECT_TRUE(Untouched(out)) << c.name << ": written";
    }
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(D(out, ULONG(i)), c.out[i]) << c.name << ", dword " << i;
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
}

TEST_F(EscapeTest, AdapterConfigReadsTheMiniportsRecord) {
  // The record is 96 bytes. A larger output is accepted with its tail untouched, a smaller or
  // absent one is refused before the miniport is asked, and a refusal by the miniport comes back
  // as 1 with nothing written.
  struct Case {
    const char* name;
    ULONG cjOut;
    bool fails;
    ULONG result;
    bool reaches;
  };
  const Case cases[] = {
      {"96 bytes", 96, false, 0, true},   {"100 bytes: the record only", 100, false, 0, true},
      {"92 bytes", 92, false, 4, false},  {"no output", 0, false, 6, false},
      {"refused", 96, true, 1, true},
  };
  for (const Case& c : cases) {
    mp_.sent.clear();
    mp_.block_code = IOCTL_MP_QUERY_BUS_CAPS_REQUEST;
    mp_.block_fails = c.fails;
    std::vector<ULONG> in{16, DRVREQ_GET_ADAPTER_CONFIG, 0, 0};
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    EXPECT_EQ(!mp_.sent.empty(), c.reaches) << c.name;
    const ULONG filled = c.result == 0 ? 96 : 0;
    for (ULONG i = 0; i < c.cjOut; ++i) ASSERT_EQ(out[i], i < filled ? 0x5A : 0xAB) << c.name << ", byte " << i;
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
}

// The message and capability-string requests hand the caller's buffers to the miniport within their sizes.
TEST_F(EscapeTest, MessageAndCapabilityStringRequests) {
  // A message needs exactly 32 bytes in and at least 32 out, and the miniport gets the caller's
  // whole output, so all 60 bytes of the first row are filled. The strings request takes no
  // payload and needs at least 8 bytes out, of which the first 4 stay as the caller left them.
  struct Case {
    const char* name;
    ULONG code, ioctl;
    ULONG cjIn;   // payload bytes (0: none)
    ULONG cjOut;  // 0: no output
    bool fails;
    ULONG result;
    ULONG untouched;  // leading output bytes the miniport does not write
  };
  const Case cases[] = {
      {"message", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 32, 60, false, 0, 0},
      {"message, refused", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 32, 32, true, 1, 0},
      {"message, 28-byte payload", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 28, 32, false, 3, 0},
      {"message, 36-byte payload", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 36, 32, false, 3, 0},
      {"message, no payload", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 0, 32, false, 5, 0},
      {"message, no output", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 32, 0, false, 6, 0},
      {"message, 28-byte output", DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, 32, 28, false, 4, 0},
      {"strings", DRVREQ_MINIPORT_READ, IOCTL_MP_QUERY_CAPABILITY_STRINGS, 0, 40, false, 0, 4},
      {"strings, 8 bytes", DRVREQ_MINIPORT_READ, IOCTL_MP_QUERY_CAPABILITY_STRINGS, 0, 8, false, 0, 4},
      {"strings, 7 bytes", DRVREQ_MINIPORT_READ, IOCTL_MP_QUERY_CAPABILITY_STRINGS, 0, 7, false, 4, 0},
      {"strings, 4 bytes", DRVREQ_MINIPORT_READ, IOCTL_MP_QUERY_CAPABILITY_STRINGS, 0, 4, false, 4, 0},
      {"strings, no output", DRVREQ_MINIPORT_READ, IOCTL_MP_QUERY_CAPABILITY_STRINGS, 0, 0, false, 6, 0},
      {"strings, refused", DRVREQ_MINIPORT_READ, IOCTL_MP_QUERY_CAPABILITY_STRINGS, 0, 40, true, 1, 0},
  };
  for (const Case& c : cases) {
    mp_.sent.clear();
    mp_.block_code = c.ioctl;
    mp_.block_fails = c.fails;
    std::vector<ULONG> in{16, c.code, 0, 0};
    // Each payload dword gets its own value, 0x100 plus its position, so a field that was moved or
    // replaced on the way would show. Position 6 must therefore arrive as 0x106.
    for (ULONG i = 0; i < c.cjIn / 4; ++i) in.push_back(0x100 + i);
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr), c.result) << c.name;
    // A request gets as far as the miniport when it succeeds or when the miniport itself refuses
    // it. Results 3 to 6 are size checks made before that.
    const bool reached = c.result == 0 || c.fails;
    EXPECT_EQ(mp_.sent.size(), reached ? 1u : 0u) << c.name;
    if (reached && c.code == DRVREQ_MINIPORT_BLOCK32) {
      ASSERT_EQ(mp_.sent[0].second.size(), 8u) << c.name;
      EXPECT_EQ(mp_.sent[0].second[6], 0x106u) << c.name;  // the capacity field went as sent
    }
    for (ULONG i = 0; i < c.cjOut; ++i)
      ASSERT_EQ(out[i], c.result == 0 && i >= c.untouched ? 0x5A : 0xAB) << c.name << ", byte " << i;
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
}

// The miniport table: the black box behind a 64-byte head telling the restricted-mode strap; sizes and a
// failed fetch leave the head unwritten.
TEST_F(EscapeTest, MiniportTableHeadsTheBlackBox) {
  // The output must hold the 64-byte head plus 4096 bytes of black box, 4160 in all; 4159 is
  // refused without a fetch. present is 2, or 3 when the strap is reported.
  struct Case {
    const char* name;
    ULONG cjOut;
    ULONG caps4;
    ULONG reg7;
    bool fails;
    ULONG result;
    ULONG present, strap;  // head dwords 1 and 2 when written
  };
  // The strap is bit 29 of register dword 7 (0x20000000), and it counts only while bit 0x10 of
  // capability dword 4 is clear. The third row sets both and so gets the same head as a board
  // without the strap.
  const Case cases[] = {
      {"4160 bytes", 4160, 0, 0, false, 0, 2, 0},
      {"strap set", 4160, 0, 0x20000000, false, 0, 3, 1},
      {"strap on a chip without it", 4200, 0x10, 0x20000000, false, 0, 2, 0},
      {"4159 bytes", 4159, 0, 0x20000000, false, 4, 0, 0},
      {"no output", 0, 0, 0, false, 6, 0, 0},
      {"fetch refused", 4160, 0, 0, true, 1, 0, 0},
  };
  p()->pCaps = caps_;
  p()->pulRegisters = regs_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caps_[4] = c.caps4;
    regs_[7] = c.reg7;
    mp_.sent.clear();
    mp_.block_code = IOCTL_MP_FETCH_BLACK_BOX;
    mp_.block_fails = c.fails;
    std::vector<ULONG> in{16, DRVREQ_GET_MINIPORT_TABLE, 0, 0};
    std::vector<BYTE> out(c.cjOut, 0xAB);
    // Served also checks that a refused row left the output at 0xAB. For the refused fetch this
    // means the head may be written only once the black box has arrived.
    const bool served = Served(&in, &out, c.result);
    EXPECT_EQ(mp_.sent.empty(), c.result == 4 || c.result == 6);
    if (!served) continue;
    EXPECT_EQ(D(out, 0), 4160u);
    EXPECT_EQ(D(out, 1), c.present);
    EXPECT_EQ(D(out, 2), c.strap);
    // Dwords 0 to 2 were checked above, so the scan starts at byte 12: zeros to the end of the
    // head, the double's fill up to byte 4159, and the caller's own bytes after that, which the
    // 4200-byte row has.
    for (ULONG b = 12; b < c.cjOut; ++b)
      ASSERT_EQ(out[b], b < 64 ? 0x00 : b < 4160 ? 0x5A : 0xAB) << "byte " << b;
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
  caps_[4] = 0;
  regs_[7] = 0;
  p()->pCaps = nullptr;
  p()->pulRegisters = nullptr;
}

// A tool's event registered with the miniport: mapped from the calling process, handed over as a client
// event or an interrupt client, unmapped again when the registration does not happen.
TEST_F(EscapeTest, EventRegistrationMapsTheCallersEvent) {
  // SetUp gives the PDEV no engine device, so this test creates one before it registers anything.
  p()->hdev = engine_.create_device(nullptr, POINTL{});
  auto& processes = kernel_.processes();
  const std::uint32_t app = processes.create("TOOL.EXE", 0);
  HANDLE h = nullptr;
  ASSERT_EQ(processes.create_event(app, SynchronizationEvent, false, u"", &h), STATUS_SUCCESS);
  // The kind decides the request. 1 and 16 go out as a client event with the kind as client id, 64
  // goes out as an interrupt client, and 3 is refused with result 1 and nothing sent. The request
  // takes no output at all, so even an 8-byte one gives result 4.
  struct Case {
    const char* what;
    ULONG kind;
    bool handle;
    ULONG cjIn, sizeField, cjOut;
    bool miniportFails;
    ULONG result;
    ULONG sentCode;  // 0: nothing sent
    ULONG mappedAfter;  // events still mapped by the call
  };
  const Case cases[] = {
      {"a client event", 16, true, 32, 32, 0, false, 0, IOCTL_MP_REGISTER_EVENT, 1},
      {"an interrupt client", 64, true, 32, 32, 0, false, 0, IOCTL_MP_REGISTER_INTERRUPT_CLIENT, 1},
      {"the miniport refuses", 1, true, 32, 32, 0, true, 1, IOCTL_MP_REGISTER_EVENT, 0},
      {"another kind", 3, true, 32, 32, 0, false, 1, 0, 0},
      {"no event", 16, false, 32, 32, 0, false, 2, 0, 0},
      {"28-byte payload", 16, true, 28, 32, 0, false, 3, 0, 0},
      {"size field short", 16, true, 32, 28, 0, false, 3, 0, 0},
      {"an output", 16, true, 32, 32, 8, false, 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DRVREQ_EVENT_REGISTRATION r{};
    r.cjSize = c.sizeField;
    r.ulKind = c.kind;
    r.hEvent = c.handle ? h : nullptr;
    r.ulSourceId = 7;
    r.flFlags = 0x10;
    std::vector<ULONG> in{16, DRVREQ_REGISTER_EVENT, 0, 0};
    in.resize(4 + 8);
    std::memcpy(in.data() + 4, &r, sizeof r);
    std::vector<BYTE> out(c.cjOut, 0);
    mp_.sent.clear();
    // Served rows leave the block code at 0, so the double falls through to its default success
    // and writes nothing. Only the refused row names its code, together with block_fails.
    mp_.block_code = c.miniportFails ? c.sentCode : 0;
    mp_.block_fails = c.miniportFails;
    // Events mapped by earlier served rows stay alive, so each row counts from its own starting
    // point. A refused registration must bring the difference back to 0.
    const std::size_t before = engine_.live_events();
    {
      // A handle means something only in the process that owns it, so the call has to run as the
      // tool. The scope ends before the checks.
      sim::nt::ProcessScope in_tool(app);
      EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr, TRUE, 16 + c.cjIn), c.result);
    }
    EXPECT_EQ(engine_.live_events() - before, c.mappedAfter);
    ASSERT_EQ(mp_.sent.size(), c.sentCode ? 1u : 0u);
    if (c.sentCode) {
      EXPECT_EQ(mp_.sent[0].first, c.sentCode);
      const std::vector<ULONG>& w = mp_.sent[0].second;
      if (c.sentCode == IOCTL_MP_REGISTER_EVENT) {
        MP_CLIENT_EVENT_REQUEST q;
        ASSERT_GE(w.size() * 4, sizeof q);
        std::memcpy(&q, w.data(), sizeof q);
        EXPECT_NE(q.pvEvent, nullptr);
        EXPECT_NE(q.pvEvent, static_cast<PVOID>(h)) << "the caller's handle, not the mapped event";
        EXPECT_EQ(q.ulClientId, c.kind);
        EXPECT_EQ(q.ulOperation, 1u);
      } else {
        MP_INTERRUPT_CLIENT_REQUEST q;
        ASSERT_GE(w.size() * 4, sizeof q);
        std::memcpy(&q, w.data(), sizeof q);
        EXPECT_EQ(q.ulKind, c.kind);
        EXPECT_NE(q.pvEventHandle, static_cast<PVOID>(h));
        EXPECT_EQ(q.ulSourceId, 7u);
        EXPECT_EQ(q.ulFlags, 0x10u);
        // The interrupt client's record has two event fields: the mapped event goes in
        // pvEventHandle, and this one must stay null.
        EXPECT_EQ(q.pvEngineEvent, nullptr);
      }
    }
  }
  mp_.block_code = 0;
  mp_.block_fails = false;
}

// New bus settings: the miniport's answer first; unless nothing changed, the memory manager re-places its
// buffers (its answer mirrored in the adapter's flag word) and the engine's read-back is switched off.
std::vector<QS_RECONFIGURE_REQUEST> g_escReconfigured;
ULONG g_escReconfigureAnswer = 0;
// Takes the memory manager's place for the call. It fills in the scripted result, keeps a copy of
// the request for the checks and returns 0 as its status; the answer that reaches the adapter's
// flag word is ulResult, not the return value.
ULONG EscReconfigure(QS_RECONFIGURE_REQUEST* q) {
  q->ulResult = g_escReconfigureAnswer;
  g_escReconfigured.push_back(*q);
  return 0;
}

TEST_F(EscapeTest, AdapterConfigChangeReplacesTheMemoryManagersBuffers) {
  auto adapter = std::make_unique<MP_SHARED_ADAPTER>();
  // The bus flags are given a recognisable value, because the reconfigure request must carry them
  // on as flAvailability.
  adapter->ulBusFlags = 0x801;
  p()->pAdapter = adapter.get();
  p()->pCaps = caps_;
  // The service table is global and outlives the fixture, so the real entry is kept and put back
  // at the end.
  PVOID const saved = g_mm.apfn[CMMQS_ID_QS_RECONFIGURE_BUFFERS];
  g_mm.apfn[CMMQS_ID_QS_RECONFIGURE_BUFFERS] = reinterpret_cast<PVOID>(&EscReconfigure);
  struct Case {
    const char* what;
    ULONG cjIn, changed, cjOut;
    bool miniportFails;
    ULONG caps4, answer, flagsBefore;
    ULONG result;
    bool reconfigured;
    ULONG option1, flagsAfter;
  };
  // An answer of 1 sets 0x100000 in the adapter's flags and 0 clears it, which is why the second
  // row starts with the bit set. Capability bit 0x8 adds 0xC00 to the driver option, giving
  // 0x40000C00 in place of 0x40000000. With nothing changed the request still succeeds, but
  // options and flags stay as they were.
  const Case cases[] = {
      {"changed, the answer's bit set", 96, 1, 8, false, 0, 1, 0, 0, true, 0x40000000, 0x100000},
      {"changed on the 3D-module generation, the bit cleared", 96, 1, 8, false, 0x8, 0, 0x100000, 0, true,
       0x40000C00, 0},
      {"nothing changed", 96, 0, 8, false, 0, 1, 0, 0, false, 0, 0},
      {"the miniport refuses", 96, 1, 8, true, 0, 1, 0, 1, false, 0, 0},
      {"92 bytes", 92, 1, 8, false, 0, 1, 0, 3, false, 0, 0},
      {"no payload", 0, 1, 8, false, 0, 1, 0, 5, false, 0, 0},
      {"4-byte output", 96, 1, 4, false, 0, 1, 0, 4, false, 0, 0},
      {"no output", 96, 1, 0, false, 0, 1, 0, 6, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    caps_[4] = c.caps4;
    p()->aflDriverOptions[0] = 0;
    adapter->ulFlags = c.flagsBefore;
    g_escReconfigureAnswer = c.answer;
    g_escReconfigured.clear();
    mp_.sent.clear();
    mp_.block_code = IOCTL_MP_SET_BUS_CAPS;  // answered with 0x5A bytes, or refused
    mp_.block_fails = c.miniportFails;
    std::vector<ULONG> in{16, DRVREQ_SET_ADAPTER_CONFIG, 0, 0};
    in.resize(4 + 24);
    in[4] = 96;
    // The change mark is the payload's third dword. The miniport is asked whether it is set or
    // not; it only decides if the buffers are placed anew.
    in[6] = c.changed;
    std::vector<BYTE> out(c.cjOut, 0xAB);
    EXPECT_EQ(Esc(0x7306, &in, c.cjOut ? &out : nullptr, TRUE, 16 + c.cjIn), c.result);
    EXPECT_EQ(!g_escReconfigured.empty(), c.reconfigured);
    if (c.reconfigured) {
      EXPECT_EQ(g_escReconfigured[0].flAvailability, 0x801u);
      EXPECT_EQ(g_escReconfigured[0].ulSize, QS_RECONFIGURE_REQUEST_SIZE);
    }
    EXPECT_EQ(p()->aflDriverOptions[0], c.option1);
    EXPECT_EQ(adapter->ulFlags, c.result == 0 && c.reconfigured ? c.flagsAfter : c.flagsBefore);
    if (c.result == 0) {
      EXPECT_EQ(D(out, 0), 8u);
      EXPECT_EQ(D(out, 1), 0x5A5A5A5Au) << "the miniport's reply";
      EXPECT_EQ(mp_.block_in, 96u);
    } else {
      EXPECT_TRUE(Untouched(out));
    }
  }
  // The loop above uses EXPECT and no ASSERT, so a failed check still gets here. An early return
  // would leave the test's function in the global table for later tests.
  g_mm.apfn[CMMQS_ID_QS_RECONFIGURE_BUFFERS] = saved;
  mp_.block_code = 0;
  mp_.block_fails = false;
  p()->aflDriverOptions[0] = 0;
  // The adapter belongs to this test and is freed on return, before the fixture's PDEV, so the
  // pointer is dropped first.
  p()->pAdapter = nullptr;
  p()->pCaps = nullptr;
}

}  // namespace

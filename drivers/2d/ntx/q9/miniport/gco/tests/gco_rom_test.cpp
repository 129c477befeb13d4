// The video ROM readers on images of the ROM builder (legacy and command-table), on cut and corrupt
// images, the legacy register lists run on a chip, and the command tables run by the real ASIC library.
#include <algorithm>
#include <cstring>

#include "gco_kit.h"
#include "machine/machine.h"
#include "nt/clock.h"

namespace gco_test {
namespace {

using namespace sim::hw;
using Bytes = std::vector<UCHAR>;

// Reads a little-endian word, so bytes 0x34, 0x12 give 0x1234. The at() calls throw on an offset
// outside the image, so a wrong offset in a test cannot read stray memory.
USHORT W(const Bytes& r, std::size_t o) { return USHORT(r.at(o) | r.at(o + 1) << 8); }
ULONG Header(const Bytes& r) { return W(r, rom::kHeaderPointer); }
// Returns the 16-bit header field itself. For the table fields that value is an offset from the
// start of the image, which callers use directly as an index.
ULONG LegacyField(const Bytes& r, std::size_t field) { return W(r, Header(r) + field); }
// Follows three steps: the header pointer, the header's master data table, then the entry of that
// table. Entries are 2 bytes wide after a 4-byte head, so index 3 is read at byte 10. A result of
// 0 means the ROM has no such table.
ULONG DataTable(const Bytes& r, unsigned index) { return W(r, W(r, Header(r) + rom::kCtMasterData) + 4 + 2 * index); }

// An image of 4 KB whose tables a test writes at its own offsets.
struct Image {
  Bytes b = Bytes(4096, 0);
  // Byte 2 gives the image size in units of 512 bytes, and 8 * 512 = 4096 matches the buffer. The
  // two must agree, because the readers take their limit from this byte.
  Image() { b[2] = 8; }
  // Copies without a bounds check, so the caller must keep at + bytes.size() within the 4096 bytes
  // of the buffer.
  void Put(std::size_t at, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + std::ptrdiff_t(at));
  }
  // The length is worked out from the size byte when the view is taken, so a test that changes
  // byte 2 has to take a new view.
  GCO_ROM_VIEW View() { return ViewOf(b); }
};

Bytes Le16(ULONG v) { return {UCHAR(v), UCHAR(v >> 8)}; }
Bytes Le32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class Rom : public ObjectTest {
 protected:
  // A controller state over `board`'s registers reading the ROM `image`.
  GCO_STATE* StateFor(Board& board, Bytes& image, bool cmd = false) {
    state_ = std::make_unique<GCO_STATE>();
    state_->Start.AdapterInfo = board.Info();
    state_->Start.AdapterInfo.pvRomImage = image.data();
    // Both ROM fields must be set or the ROM counts as absent. This one merely needs to be
    // non-null for the readers used with this state.
    state_->Start.AdapterInfo.pvRomData = image.data() + 1;
    state_->Start.pvMiniport = Handle();
    // The option bit, not the signature in the image, tells the object which kind of ROM it has. A
    // test can therefore present a legacy image as a command-table ROM.
    state_->Start.ulOptionBits = cmd ? GXO_OPTION_CMD_TABLE_ROM : 0;
    return state_.get();
  }
  // Simulated kernel time in nanoseconds, so measured waits do not depend on the speed of the
  // host.
  std::uint64_t Now(Board& b) { return b.machine->kernel().clock().now_ns(); }
  std::unique_ptr<GCO_STATE> state_;
};

// Tests run grouped by the board they boot (one machine at a time).

TEST_F(Rom, ReadsStayInsideTheImageItsSizeByteGives) {
  UseBoard("zel-d2");
  Image img;
  img.b[100] = 0x34, img.b[101] = 0x12;
  GCO_ROM_VIEW v = img.View();
  EXPECT_EQ(v.ulLength, 4096u);
  EXPECT_EQ(usGCOReadRomWord(v, 100), 0x1234);
  UCHAR out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // 4092 + 8 = 4100 passes the end at 4096, while the read at 4088 ends exactly there and is
  // allowed. The word at 4095 would need byte 4096, so it reads as 0.
  EXPECT_FALSE(bGCOReadRom(v, 4092, out, 8));
  EXPECT_EQ(out[0], 1) << "nothing copied from a read that crosses the end";
  EXPECT_TRUE(bGCOReadRom(v, 4088, out, 8));
  EXPECT_EQ(usGCOReadRomWord(v, 4095), 0);
  img.b[2] = 0;
  EXPECT_EQ(img.View().ulLength, 0u) << "a size byte of 0 is no ROM";
  // Without both image fields the ROM is absent.
  MP_ADAPTER_INFO info{};
  info.pvRomImage = img.b.data();
  EXPECT_EQ(GcoRomView(&info).ulLength, 0u);
}

TEST_F(Rom, CommandTableSignatureInEitherByteOrder) {
  Board& board = UseBoard("zel-d2");
  struct Case {
    const char* sig;
    BOOL cmd;
  } cases[] = {{"VELD", TRUE}, {"DLEV", TRUE}, {"VELX", FALSE}, {"\0\0\0\0", FALSE}};
  for (const Case& c : cases) {
    Image img;
    // The word at 0x48 points to a header at 0x100, and the signature stands 4 bytes into that
    // header.
    img.Put(0x48, Le16(0x100));
    img.Put(0x104, Bytes(c.sig, c.sig + 4));
    MP_ADAPTER_INFO info = board.Info();
    info.pvRomImage = img.b.data();
    info.pvRomData = img.b.data() + 0x100;
    EXPECT_EQ(bGCOIsCmdTableRom(&info), c.cmd) << c.sig;
  }
  EXPECT_FALSE(bGCOIsCmdTableRom(nullptr));
}

TEST_F(Rom, LegacyPllInformationOfRevision10) {
  Board& board = UseBoard("zel-d2");
  const ChipPreset& chip = board.preset();
  GCO_ROM_PLL_INFO p;
  // A value the reader would not produce here, so the check for 0 proves that the output was
  // written.
  ULONG flags = 7;
  ASSERT_TRUE(bGCOReadRomPllInfo(ViewOf(board.rom), &p, &flags));
  EXPECT_EQ(flags, 0u);
  // The unary plus turns the field into a plain int copy. gtest then takes no reference to the
  // field itself and prints a UCHAR as a number, not as a character.
  EXPECT_EQ(+p.usHeaderSize, rom::kLegacyHeaderSize);
  EXPECT_EQ(+p.ucRevision, 10);
  EXPECT_EQ(+p.usHeaderWord64, 0u) << "no LCD on this board";
  EXPECT_NE(+p.usHeaderWord66, 0u);
  EXPECT_NE(+p.usHeaderWord90, 0u);
  EXPECT_NE(+p.usHeaderWord98, 0u);
  EXPECT_EQ(+p.usDefaultMemoryClock, chip.memory_clock);
  EXPECT_EQ(+p.usDefaultEngineClock, chip.engine_clock);
  for (USHORT ref : {p.usReference1, p.usReference2, p.usReference3, p.usReference4})
    EXPECT_EQ(ref, chip.reference_clock);
  for (USHORT div : {p.usRefDiv1, p.usRefDiv2, p.usRefDiv3}) EXPECT_EQ(div, 12);
  for (ULONG lim : {p.ulMinimum1, p.ulMinimum2, p.ulMinimum3, p.ulLimit54, p.ulLimit62}) EXPECT_EQ(lim, 2000u);
  for (ULONG lim : {p.ulMaximum1, p.ulMaximum2, p.ulMaximum3, p.ulLimit58, p.ulLimit66}) EXPECT_EQ(lim, 40000u);

  // The flag record's bit 0x10; a header too short for +90 and +98 gives 0 for them.
  RomRecipe recipe;
  recipe.rom_flags = 0x10;
  Bytes flagged = BuildRom(chip, recipe);
  ASSERT_TRUE(bGCOReadRomPllInfo(ViewOf(flagged), &p, &flags));
  EXPECT_EQ(flags, GCO_ROM_FLAG_PLL);
  Bytes shortHeader = board.rom;
  // Bytes 6 and 7 of the header are its size. The word at +90 covers bytes 90 and 91 and so needs
  // a size of 92; 91 is one byte short.
  shortHeader[Header(shortHeader) + 6] = 91, shortHeader[Header(shortHeader) + 7] = 0;
  ASSERT_TRUE(bGCOReadRomPllInfo(ViewOf(shortHeader), &p, &flags));
  EXPECT_EQ(+p.usHeaderWord90, 0u);
  EXPECT_EQ(+p.usHeaderWord98, 0u);
  EXPECT_EQ(flags, 0u) << "+94 needs a size of 96";
}

// A ROM cut short, or whose pointers lead out of it, yields no table and zeroed outputs.
TEST_F(Rom, CutAndCorruptImagesYieldNothing) {
  Board& board = UseBoard("zel-d2");
  Bytes cut = board.rom;
  cut[2] = 1;  // 512 bytes: the header's tables lie beyond
  Bytes wild = board.rom;
  // Both pointers become 0xFFF0, stored low byte first, which lies beyond the end of the image.
  // The size byte stays intact, so this image fails on its pointers and the cut one on its length.
  wild[Header(wild) + rom::kHdrPll] = 0xF0, wild[Header(wild) + rom::kHdrPll + 1] = 0xFF;
  wild[Header(wild) + rom::kHdrClockRecord] = 0xF0, wild[Header(wild) + rom::kHdrClockRecord + 1] = 0xFF;
  for (Bytes* image : {&cut, &wild}) {
    GCO_ROM_VIEW v = ViewOf(*image);
    GCO_ROM_PLL_INFO p;
    // The fill shows that a refused read clears the record. Without it, zeros already on the stack
    // could pass for cleared fields.
    std::memset(&p, 0xAB, sizeof p);
    ULONG flags = 9;
    EXPECT_FALSE(bGCOReadRomPllInfo(v, &p, &flags));
    EXPECT_EQ(+p.usDefaultEngineClock, 0);
    EXPECT_EQ(flags, 0u);
    GCO_ROM_CLOCK_RECORD clock;
    std::memset(&clock, 0xAB, sizeof clock);
    EXPECT_FALSE(bGCOReadRomClockRecord(v, &clock));
    EXPECT_EQ(clock.ucSignature, 0);
  }
  GCO_TMDS_PLL_INFO t;
  EXPECT_FALSE(bGCOGetRomTmdsInfo(ViewOf(cut), GDO_DISPLAY_DFP, &t));
  UCHAR b[12];
  // The length goes in as the room in the buffer and comes back as the number of bytes copied,
  // here 0.
  ULONG length = sizeof b;
  EXPECT_EQ(ulGCOReadBiosDataTable(ViewOf(cut), b, &length), 0u);
  EXPECT_EQ(length, 0u);
}

TEST_F(Rom, LegacyPanelWithModesAndTimingRecords) {
  RomRecipe recipe;
  RomPanel panel;
  panel.width = 1400, panel.height = 1050, panel.type = 0x10, panel.flags = 0x38, panel.refresh_index = 2;
  panel.refresh_mask = 0x4;
  panel.power_sequence = {2, 4, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
  panel.ref_div = 30, panel.fb_div = 0x5A5, panel.post_div_code = 6;
  Bytes timing(32);
  // Byte i holds i + 1, so byte 20 must read 21. The value names the offset it was copied from.
  for (std::size_t i = 0; i < timing.size(); ++i) timing[i] = UCHAR(i + 1);
  // The three modes cover different cases: one with only the first timing record, one 320 wide,
  // and one whose flag bit 1 is clear and which has only the second record.
  panel.modes = {{1400, 1050, 0x2, timing, {}, {}}, {320, 480, 0x2, {}, {}, {}}, {800, 600, 0x0, {}, timing, {}}};
  recipe.panel = panel;
  Board& board = UseBoard("zel-d2");
  Bytes image = BuildRom(board.preset(), recipe);
  GCO_ROM_VIEW v = ViewOf(image);
  GCO_ROM_PANEL_INFO p;
  ASSERT_TRUE(bGCOReadLcdPanelInfo(v, LegacyField(image, rom::kHdrPanel), &p));
  EXPECT_EQ(+p.usWidth, 1400);
  EXPECT_EQ(+p.usHeight, 1050);
  EXPECT_EQ(+p.ucPanelType, 0x10);
  EXPECT_EQ(+p.ucPanelFlags, 0x38);
  // Worked out for 0x38: bit 3 moves up to bit 4 and gives 0x10, the upper nibble moves down and
  // gives 3, so the result is 0x13.
  EXPECT_EQ(+p.ucDerivedFlags, (0x38 & 8) * 2 | 0x38 / 16);
  EXPECT_EQ(+p.ucRefreshIndex, 2);
  // The reference divider fills the low byte, the feedback divider starts at bit 8 and the post
  // divider code at bit 20: 0x1E | 0x5A500 | 0x600000 = 0x65A51E.
  EXPECT_EQ(p.ulValue24, 30u | 0x5A5u << 8 | 6u << 20) << "the panel's own dividers";
  // Byte 1 of the sequence is 4, the number of bytes that follow the 6-byte header. The copy
  // therefore holds data at 6 to 9 and zeros from 10 on.
  EXPECT_EQ(+p.aucPowerSequence[6], 0x11) << "a 6-byte header and its sequence";
  EXPECT_EQ(+p.aucPowerSequence[9], 0x44);
  EXPECT_EQ(+p.aucPowerSequence[10], 0) << "only the 4 bytes the header counts";
  GCO_ROM_PANEL_MODE m;
  ASSERT_TRUE(bGCOReadRomPanelMode(v, &p, 0, &m));
  EXPECT_EQ(m.usWidth, 1400);
  EXPECT_NE(m.usTimingA, 0);
  EXPECT_EQ(m.usTimingB, 0);
  GCO_ROM_PANEL_TIMING a, b;
  vGCOReadRomPanelTimingA(v, &m, &a);
  vGCOReadRomPanelTimingB(v, &m, &b);
  EXPECT_EQ(a.aucRecord[0], 1);
  EXPECT_EQ(a.aucRecord[20], 21) << "21 bytes of the 32-byte record";
  EXPECT_EQ(b.aucRecord[0], 0) << "no second record";
  EXPECT_FALSE(bGCOReadRomPanelMode(v, &p, 3, &m)) << "the list ends at its zero";

  // The panel-mode test: listed, usable (flag bit 1), height doubled for a 320-wide mode.
  GCO_STATE* s = StateFor(board, image);
  // The mode test takes the panel from the state, so the record read above has to be stored there
  // and marked valid before the loop.
  s->Panel = p;
  s->bPanelValid = TRUE;
  // A request for 320x240 is doubled to 320x480 and matches the second mode, while 320x480 itself
  // would look for 320x960 and fails. 800x600 is in the list but lacks flag bit 1, and 1024x768 is
  // not in the list.
  struct Case {
    ULONG w, h;
    BOOL listed;
  } cases[] = {{1400, 1050, TRUE}, {320, 240, TRUE}, {320, 480, FALSE}, {800, 600, FALSE}, {1024, 768, FALSE}};
  for (const Case& c : cases) {
    DAL_MODE mode{0, c.w, c.h, 32, 60};
    EXPECT_EQ(bGCOIsPanelModeInRom(s, &mode), c.listed) << c.w << "x" << c.h;
  }

  // 25 modes leave the list without its end: no panel.
  recipe.panel->modes.assign(24, {640, 480, 0x2, {}, {}, {}});
  Bytes full = BuildRom(board.preset(), recipe);
  EXPECT_TRUE(bGCOReadLcdPanelInfo(ViewOf(full), LegacyField(full, rom::kHdrPanel), &p));
  Bytes overfull = full;
  const ULONG table = LegacyField(overfull, rom::kHdrPanel);
  // The mode offsets start at +64 and take 2 bytes each, so 24 of them end at 64 + 48, where the
  // closing zero stood. Writing 0x0010 over it leaves no end within the places the reader accepts.
  overfull[table + 64 + 48] = 0x10, overfull[table + 64 + 49] = 0;  // a 25th offset
  EXPECT_FALSE(bGCOReadLcdPanelInfo(ViewOf(overfull), table, &p));
  EXPECT_EQ(+p.usWidth, 0);
}

TEST_F(Rom, LegacyTmdsClockRecordDacValueFive) {
  Board& board = UseBoard("zel-d2");
  GCO_ROM_VIEW v = ViewOf(board.rom);
  GCO_TMDS_PLL_INFO t;
  ASSERT_TRUE(bGCOGetRomTmdsInfo(v, GDO_DISPLAY_DFP, &t));
  // Each pair gives a value for clocks up to its limit. The last limit is widened to 0xFFFFFFFF,
  // so a search through the pairs finds a value for high clocks too.
  EXPECT_EQ(t.ulCount, 2u);
  EXPECT_EQ(t.aPairs[0].ulLimit, 15000u);
  EXPECT_EQ(t.aPairs[0].ulValue, 0xA0u);
  EXPECT_EQ(t.aPairs[1].ulLimit, 0xFFFFFFFFu) << "the last limit covers every frequency";
  EXPECT_FALSE(bGCOGetRomTmdsInfo(v, GDO_DISPLAY_DFPX, &t)) << "legacy ROMs describe the internal transmitter only";

  GCO_ROM_CLOCK_RECORD c;
  ASSERT_TRUE(bGCOReadRomClockRecord(v, &c));
  EXPECT_EQ(c.ucSignature, 13);
  EXPECT_EQ(c.usThreshold, 20000);
  EXPECT_EQ(c.usReference, board.preset().reference_clock);
  EXPECT_EQ(c.usRefDiv, 12);
  EXPECT_EQ(c.ucKind, 1);
  EXPECT_EQ(c.usLast, 100);
  Bytes bad = board.rom;
  // Changing byte 1 of the record to 12 is enough for the reader to refuse it; the signature it
  // accepts is 13.
  bad[LegacyField(bad, rom::kHdrClockRecord) + 1] = 12;
  EXPECT_FALSE(bGCOReadRomClockRecord(ViewOf(bad), &c));

  GCO_STATE* s = StateFor(board, board.rom);
  UCHAR six[6];
  ASSERT_TRUE(bGCOGetRomDacInfo(&s->Start, six));
  EXPECT_EQ(Bytes(six, six + 6), (Bytes{7, 6, 6, 7, 6, 6}));
  ULONG value = 0;
  ASSERT_TRUE(bGCOReadRomValue5(&s->Start, &value));
  EXPECT_EQ(value, 2u);
  // The nibble form of the DAC table, value 5 of 5, and a header revision too low for both.
  RomRecipe recipe;
  // Here each table byte packs two values, low nibble first: 0x76, 0x76, 0x67 unpack to 6, 7, 6,
  // 7, 7, 6.
  recipe.dac = {1, 5, 0x76, 0x76, 0x67};
  recipe.value5 = 5;
  Bytes other = BuildRom(board.preset(), recipe);
  s = StateFor(board, other);
  ASSERT_TRUE(bGCOGetRomDacInfo(&s->Start, six));
  EXPECT_EQ(Bytes(six, six + 6), (Bytes{6, 7, 6, 7, 7, 6}));
  ASSERT_TRUE(bGCOReadRomValue5(&s->Start, &value));
  EXPECT_EQ(value, 256u);
  Bytes old = other;
  // This is the low byte of the header size, the same byte the PLL test lowers. With 100 both
  // readers treat their fields as missing, although the data is still in the image.
  old[Header(old) + 6] = 100;
  s = StateFor(board, old);
  EXPECT_FALSE(bGCOGetRomDacInfo(&s->Start, six));
  EXPECT_FALSE(bGCOReadRomValue5(&s->Start, &value));
}

TEST_F(Rom, LegacyPowerTableInBothForms) {
  Board& board = UseBoard("zel-d2");
  UCHAR header[10];
  UCHAR entries[8 * 8];
  ASSERT_TRUE(bGCOReadRomLegacyPowerTable(ViewOf(board.rom), header, entries, 8));
  EXPECT_EQ(header[7], 3) << "revision";
  EXPECT_EQ(header[8], 2) << "entries";
  EXPECT_EQ(entries[8], 1) << "entry 1's byte 0";
  // Bytes 4 and 5 of an entry are an offset into the image. The record found there holds the
  // memory clock as a 32-bit value at +2, put together here from two words.
  const ULONG level = entries[4] | entries[5] << 8;
  EXPECT_EQ(W(board.rom, level + 2) | W(board.rom, level + 4) << 16, board.preset().memory_clock);

  // The older form: a 9-byte header, 6-byte entries, the revision capped at 57.
  Image img;
  img.Put(0x48, Le16(0x100));
  Bytes h(120, 0);
  h[6] = 120;
  img.Put(0x100, h);
  // The header field at +104 points to the power table. The header size of 120 set above has to
  // cover it, or the reader would not use the field.
  img.Put(0x100 + 104, Le16(0x300));
  // Byte 7 is the revision, 90, and byte 8 the entry count, 2. The 6-byte entries start at byte 9
  // and are spread to 8 bytes each in the output, so entry 0 ends in two zeros and entry 1 starts
  // at output byte 8.
  img.Put(0x300, {0, 0, 0, 1, 1, 4, 0, 90, 2, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F});
  ASSERT_TRUE(bGCOReadRomLegacyPowerTable(img.View(), header, entries, 8));
  EXPECT_EQ(header[7], 57);
  EXPECT_EQ(header[9], 6);
  EXPECT_EQ(Bytes(entries, entries + 8), (Bytes{0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0, 0}));
  EXPECT_EQ(entries[8], 0x1A);
  // More than 8 entries: refused, outputs zeroed.
  img.b[0x308] = 9;
  EXPECT_FALSE(bGCOReadRomLegacyPowerTable(img.View(), header, entries, 8));
  EXPECT_EQ(header[7], 0);
}

TEST_F(Rom, RegisterTableWritesModifiesWaitsAndStops) {
  using namespace rom::init;
  Board& board = UseBoard("zel-d2");
  struct Case {
    const char* what;
    // The type of an entry is in the top three bits of its first word: 0xC000 >> 13 is 6 and
    // 0xE000 >> 13 is 7. The write placed after such an entry must not take effect.
    Bytes table;
    std::vector<std::pair<ULONG, ULONG>> after;  // register, value
    std::uint64_t waited_us;
  } cases[] = {
      {"a table starting with word 0 writes nothing", Cat({End(), Write(300, 1)}), {{300, 0}}, 0},
      {"writes and read-modify-writes in order",
       Cat({Write(300, 0xFF00FF00), Modify(300, 0xFFFF0000, 0x12), End()}),
       {{300, 0xFF000012}},
       0},
      {"a wait of 250 microseconds", Cat({Write(301, 7), Delay(250), Write(302, 8), End()}), {{301, 7}, {302, 8}}, 250},
      {"an entry of type 6 ends the walk",
       Cat({Write(300, 1), Bytes{0x00, 0xC0}, Write(301, 2), End()}),
       {{300, 1}, {301, 0}},
       0},
      {"an entry of type 7 ends the walk", Cat({Bytes{0x00, 0xE0}, Write(301, 2), End()}), {{301, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case wrote, since several cases expect a register to be still 0.
    for (ULONG r : {300, 301, 302}) board.chip().poke(r, 0);
    Image img;
    img.Put(0x200, c.table);
    GCO_STATE* s = StateFor(board, img.b);
    const std::uint64_t before = Now(board);
    vGCORunRomRegisterTable(s, 0x200);
    for (auto [reg, value] : c.after) EXPECT_EQ(board.chip().peek(reg), value) << "register " << reg;
    // Nanoseconds to microseconds. The wait may run over by less than 50, so a delay of 250 must
    // measure from 250 to 299, and a table without a delay must stay below 50.
    const std::uint64_t waited = (Now(board) - before) / 1000;
    EXPECT_GE(waited, c.waited_us);
    EXPECT_LT(waited, c.waited_us + 50);
  }
  // A table running off the end of the image stops there: the cut entry is not applied.
  board.chip().poke(300, 0);
  Image img;
  const Bytes table = Cat({Write(300, 5), Write(300, 6)});
  // Places the first 8 bytes of the two entries in the last 8 bytes of the image. The first entry
  // is complete and sets 5; the second is cut, so its 6 must not reach the register.
  img.Put(4096 - 8, Bytes(table.begin(), table.begin() + 8));
  vGCORunRomRegisterTable(StateFor(board, img.b), 4096 - 8);
  EXPECT_EQ(board.chip().peek(300), 5u);
  // Nothing runs on a command-table ROM.
  img.Put(0x200, Cat({Write(300, 9), End()}));
  // The image holds a valid table at 0x200 that would write 9. The register keeps 5 because the
  // option bit alone stops the run.
  vGCORunRomRegisterTable(StateFor(board, img.b, true), 0x200);
  EXPECT_EQ(board.chip().peek(300), 5u);
}

TEST_F(Rom, MmioListAndMemoryTimingRanges) {
  Board& board = UseBoard("zel-d2");
  Image img;
  // An entry is a 16-bit register number, a 32-bit mask of bits to keep and a 32-bit value to OR
  // in. For register 300, 0x11223344 & 0xFFFF00FF = 0x11220044, and with 0x4400 that becomes
  // 0x11224444. A mask of 0 replaces the whole register.
  img.Put(0x200, Cat({Le16(300), Le32(0xFFFF00FF), Le32(0x4400), Le16(301), Le32(0), Le32(0x77), Le16(0xFFFF),
                      Le16(302), Le32(0), Le32(0x99)}));
  board.chip().poke(300, 0x11223344);
  board.chip().poke(302, 0);
  GCO_STATE* s = StateFor(board, img.b);
  vGCORunRomMmioList(s, 0x200);
  EXPECT_EQ(board.chip().peek(300), 0x11224444u);
  EXPECT_EQ(board.chip().peek(301), 0x77u);
  EXPECT_EQ(board.chip().peek(302), 0u) << "0xFFFF ends the list";

  // Memory timing: two ranges with kind entries, then the end.
  img.Put(0x48, Le16(0x100));
  Bytes h(120, 0);
  h[6] = 120;
  img.Put(0x100, h);
  // The header field at +90 points to the memory timing table. The walk checks below clear and
  // restore this field to test a ROM without the table.
  img.Put(0x100 + 90, Le16(0x400));
  // A byte of 1 opens a range and is followed by its lower and upper clock. Pairs of a kind byte
  // and a table offset come next, and 255 ends the table. This gives 10000 to 20000 with kinds 3
  // and 5, then 20000 to 40000 with kind 3 alone.
  img.Put(0x400, Cat({Bytes{1}, Le16(10000), Le16(20000), Bytes{3}, Le16(0x500), Bytes{5}, Le16(0x510), Bytes{1},
                      Le16(20000), Le16(40000), Bytes{3}, Le16(0x600), Bytes{255}}));
  s = StateFor(board, img.b);
  ULONG lo = 0, hi = 0;
  // The limits span the ranges together: the lowest lower clock and the highest upper clock. The
  // upper clock itself belongs to no range, which is why 40000 is refused below.
  ASSERT_TRUE(bGCOGetRomClockLimits(s, &lo, &hi));
  EXPECT_EQ(lo, 10000u);
  EXPECT_EQ(hi, 40000u);
  EXPECT_EQ(ulGCOFindRomMemoryTable(s, 15000, 5), 0x510u);
  EXPECT_EQ(ulGCOFindRomMemoryTable(s, 20000, 3), 0x600u) << "the upper clock belongs to the next range";
  // 20000 falls in the second range, which has no entry of kind 5. The search does not go back to
  // the first range for it.
  EXPECT_EQ(ulGCOFindRomMemoryTable(s, 20000, 5), 0u);
  EXPECT_EQ(ulGCOFindRomMemoryTable(s, 45000, 3), 0u);
  EXPECT_TRUE(bGCOIsClockInRomRanges(s, 39999));
  EXPECT_FALSE(bGCOIsClockInRomRanges(s, 40000));
  // A feedback-only memory step stays inside one range: two clocks of one range, or of none, may walk;
  // clocks of two different ranges, or of a range and none, may not; a command-table ROM never walks.
  struct Walk {
    ULONG from, to;
    BOOL allowed;
  };
  // 19999 to 20000 is a step of one but crosses from the first range into the second. 5000 to
  // 45000 is allowed because both ends lie outside the ranges, even though the step passes over
  // them.
  for (const Walk w : {Walk{15000, 18000, TRUE}, Walk{15000, 25000, FALSE}, Walk{25000, 39999, TRUE},
                       Walk{19999, 20000, FALSE}, Walk{45000, 50000, TRUE}, Walk{5000, 45000, TRUE},
                       Walk{15000, 45000, FALSE}, Walk{45000, 30000, FALSE}})
    EXPECT_EQ(bGCOClockRangeAllows(s, w.from, w.to), w.allowed) << w.from << " to " << w.to;
  s->Start.ulOptionBits |= GXO_OPTION_CMD_TABLE_ROM;
  EXPECT_FALSE(bGCOClockRangeAllows(s, 15000, 18000));
  s->Start.ulOptionBits &= ~GXO_OPTION_CMD_TABLE_ROM;
  // The state points into the buffer of `img`, so this edit takes effect without a new state.
  img.Put(0x100 + 90, Le16(0));  // without a memory-timing table every step may walk
  EXPECT_TRUE(bGCOClockRangeAllows(s, 15000, 25000));
  img.Put(0x100 + 90, Le16(0x400));
  s->Header.aulFeature[2] = 0x4000;
  EXPECT_TRUE(bGCOIsClockInRomRanges(s, 40000)) << "feature word 3 bit 0x4000 takes every clock";

  // Values of a list of 3-byte items: type 15 skipped, repeats taken once, 255 ends.
  img.Put(0x700, Cat({Bytes{0, 1}, Le16(0x10), Bytes{15}, Le16(0x99), Bytes{2}, Le16(0x10), Bytes{3}, Le16(0x20),
                      Bytes{255}, Le16(0x30)}));
  USHORT values[20] = {};
  EXPECT_EQ(ulGCOCollectRomValues(img.View(), 0x700, values, 20), 2u);
  EXPECT_EQ(values[0], 0x10);
  EXPECT_EQ(values[1], 0x20);
}

TEST_F(Rom, ClockInformationAndItsPatchList) {
  Board& board = UseBoard("zel-d2");
  RomRecipe recipe;
  // A patch names its register by byte offset, so 4 * 300 is register 300, then gives the bits to
  // keep and the value. 0xAAAABBBB & 0xFFFF0000 with 0x55 added gives 0xAAAA0055.
  recipe.patches = {{4 * 300, 0xFFFF0000, 0x55}, {4 * 301, 0, 0x1234}};
  Bytes image = BuildRom(board.preset(), recipe);
  GCO_STATE* s = StateFor(board, image);
  UCHAR t[30], sub[5];
  ASSERT_TRUE(vGCOReadRomClockInfoTable(s, t));
  EXPECT_EQ(t[0], 4) << "revision";
  ASSERT_TRUE(vGCOReadRomClockInfoSub(s, sub));
  EXPECT_EQ(sub[0], 1);
  board.chip().poke(300, 0xAAAABBBB);
  board.chip().poke(301, 0x9);
  ASSERT_TRUE(bGCOApplyRomPatchList(s));
  EXPECT_EQ(board.chip().peek(300), 0xAAAA0055u);
  EXPECT_EQ(board.chip().peek(301), 0x1234u);
  // Puts back the values the registers had before the patches. It depends on the apply call made
  // just before on the same state.
  ASSERT_TRUE(bGCORestoreRomPatchList(s));
  EXPECT_EQ(board.chip().peek(300), 0xAAAABBBBu);
  EXPECT_EQ(board.chip().peek(301), 0x9u);
  // Object flag bit 1 turns the list off; a revision of 3 has none.
  s->Start.ulObjectFlags |= GXO_FLAG_NO_ROM_PATCHES;
  EXPECT_FALSE(bGCOApplyRomPatchList(s));
  EXPECT_EQ(board.chip().peek(300), 0xAAAABBBBu);
  recipe.clock_info_revision = 3;
  Bytes old = BuildRom(board.preset(), recipe);
  EXPECT_FALSE(bGCOApplyRomPatchList(StateFor(board, old)));
  EXPECT_EQ(board.chip().peek(300), 0xAAAABBBBu);
  // A list of 30 entries is refused whole.
  Bytes many = image;
  // Two steps lead to the count: the word at +19 of the clock information table is the offset of
  // the patch list, and byte 2 of that list is the number of entries.
  many[W(image, LegacyField(image, rom::kHdrClockInfo) + 19) + 2] = 30;
  EXPECT_FALSE(bGCOApplyRomPatchList(StateFor(board, many)));
}

TEST_F(Rom, FirmwareInformationOfACommandTableRom) {
  Board& board = UseBoard("zel-v6");
  const ChipPreset& chip = board.preset();
  GCO_ROM_PLL_INFO p;
  ULONG flags = 0;
  ASSERT_TRUE(bGCOReadRomFirmwareInfo(ViewOf(board.rom), &p, &flags));
  EXPECT_EQ(flags, GCO_ROM_FLAG_PLL) << "always on a command-table ROM";
  EXPECT_EQ(+p.usHeaderSize, 88);
  EXPECT_EQ(+p.ucRevision, 10);
  EXPECT_EQ(+p.usDefaultMemoryClock, chip.memory_clock);
  EXPECT_EQ(+p.usDefaultEngineClock, chip.engine_clock);
  for (USHORT ref : {p.usReference1, p.usReference2, p.usReference3, p.usReference4})
    EXPECT_EQ(ref, chip.reference_clock);
  EXPECT_EQ(+p.usRefDiv1, 12);
  EXPECT_EQ(+p.ulMaximum1, 40000u) << "the pixel PLL's largest output (+64)";
  EXPECT_EQ(+p.ulMinimum2, 40000u) << "+24";
  EXPECT_EQ(+p.ulLimit62, 2000u) << "+32";
  EXPECT_EQ(ulGCOGetRomControllerCount(ViewOf(board.rom), 2), 2u);
  // Bit 1 of byte 80 clear: one controller; an unreadable table keeps the default.
  Bytes one = board.rom;
  one[DataTable(one, rom::kDataFirmwareInfo) + 80] &= ~0x2;
  EXPECT_EQ(ulGCOGetRomControllerCount(ViewOf(one), 2), 1u);
  Bytes none = board.rom;
  // Both bytes of the master table's entry must be cleared. An offset of 0 marks the table as
  // missing; a single byte left over would point somewhere else in the image.
  none[W(none, Header(none) + rom::kCtMasterData) + 4 + 2 * rom::kDataFirmwareInfo] = 0;
  none[W(none, Header(none) + rom::kCtMasterData) + 5 + 2 * rom::kDataFirmwareInfo] = 0;
  EXPECT_EQ(ulGCOGetRomControllerCount(ViewOf(none), 2), 2u);
  // `p` and `flags` still hold the results of the good read above, so the zeros checked next show
  // that the failed read cleared them.
  EXPECT_FALSE(bGCOReadRomFirmwareInfo(ViewOf(none), &p, &flags));
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(+p.usDefaultMemoryClock, 0) << "the record is left zeroed";
}

TEST_F(Rom, DataTableIdsMapToMasterFields) {
  Board& board = UseBoard("zel-v6");
  GCO_ROM_VIEW v = ViewOf(board.rom);
  // Ids are the caller's numbers and differ from the ROM's table indexes. Two pairs share a table:
  // 7 and 8, 11 and 15. The size is the exact number of bytes asked for and reported.
  struct Case {
    ULONG id, size;
    int index;  // the ROM's data-table index (-1: none)
    BOOL ok;
  } cases[] = {
      {1, 12, rom::kDataBiosInfo, TRUE},
      {2, 20, rom::kDataBiosData, TRUE},
      {3, 88, rom::kDataFirmwareInfo, TRUE},
      {5, 30, rom::kDataTmds, TRUE},
      {7, 8, rom::kDataClock, TRUE},
      {8, 8, rom::kDataClock, TRUE},
      {11, 8, rom::kDataLines, TRUE},
      {12, 24, rom::kDataDevices, TRUE},
      {13, 33, rom::kDataTable13, TRUE},
      {14, 16, rom::kDataPower, TRUE},
      {15, 8, rom::kDataLines, TRUE},
      {16, 5, rom::kDataTable16, TRUE},
      {17, 156, rom::kDataVideoOut, TRUE},
      {19, 28, rom::kDataTable19, TRUE},
      {4, 44, -1, FALSE},
      {18, 12, -1, FALSE},
      {9, 4, -1, FALSE},
      {10, 4, -1, FALSE},
      {20, 4, -1, FALSE},
      {0, 4, -1, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id);
    Bytes buf(c.size, 0xEE);
    ULONG size = 99;
    EXPECT_EQ(bGCOGetRomDataTable(v, buf.data(), c.size, &size, c.id), c.ok);
    EXPECT_EQ(size, c.ok ? c.size : 0u);
    // Failing cases carry index -1, which must not be passed to DataTable: as an unsigned index it
    // would point far from the master table.
    if (c.ok) {
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), board.rom.begin() + DataTable(board.rom, c.index)));
    }
  }
  // Id 6 answers at once and copies nothing.
  Bytes buf(8, 0xEE);
  ULONG size = 99;
  EXPECT_TRUE(bGCOGetRomDataTable(v, buf.data(), 8, &size, 6));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buf[0], 0xEE);
  // Without a master table nothing is found, id 6 included.
  Bytes bare = board.rom;
  bare[Header(bare) + rom::kCtMasterData] = 0, bare[Header(bare) + rom::kCtMasterData + 1] = 0;
  EXPECT_FALSE(bGCOGetRomDataTable(ViewOf(bare), buf.data(), 8, &size, 6));
  EXPECT_FALSE(bGCOGetRomDataTable(ViewOf(bare), buf.data(), 8, &size, 1));
}

TEST_F(Rom, DevicesConnectorsAndLinesOfACommandTableRom) {
  Board& board = UseBoard("zel-v6");
  GCO_ROM_VIEW v = ViewOf(board.rom);
  struct Case {
    ULONG type, entry, connector, kind;
  } cases[] = {
      {GDO_DISPLAY_CRT, TRUE, 0x11, 1},  {GDO_DISPLAY_LCD, FALSE, 0, 8 * 0},
      {GDO_DISPLAY_TV, TRUE, 0x05, 0},   {GDO_DISPLAY_DFP, TRUE, 0x22, 3},
      {GDO_DISPLAY_CRT2, TRUE, 0x23, 3}, {GDO_DISPLAY_DFPX, FALSE, 0, 0},
      {GDO_DISPLAY_CV, TRUE, 0x07, 0},   {0x80, FALSE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    EXPECT_EQ(ulGCOGetRomDeviceEntry(v, c.type), c.entry);
    EXPECT_EQ(ulGCOGetRomConnectorId(v, c.type), c.connector);
    // The kind is compared just for types the ROM lists; for the others the table gives no kind to
    // expect.
    if (c.entry) {
      EXPECT_EQ(ulGCOGetRomDeviceType(v, c.type), c.kind);
    }
  }
  EXPECT_EQ(W(board.rom, DataTable(board.rom, rom::kDataDevices) + 4), 1 | 4 | 8 | 16 | 256)
      << "the device bits: CRT 1, TV 4, DFP 8, CRT2 16, CV 256";
  EXPECT_EQ(ulGCOGetRomDdcLine(v, 0x11), 4u);
  EXPECT_EQ(ulGCOGetRomDdcLine(v, 0x22), 2u);
  EXPECT_EQ(ulGCOGetRomDdcLine(v, 0x36), 3u);
  EXPECT_EQ(ulGCOGetRomDdcLine(v, 0x99), 0u);
  UCHAR reg = 0, bit = 0;
  ASSERT_TRUE(bGCOFindRomGpio(v, 0x40, &reg, &bit));
  EXPECT_EQ(reg, 102);
  EXPECT_EQ(bit, 3);

  // Records beyond byte 247 of the line table are never read, whatever its size says.
  RomRecipe recipe;
  recipe.kind = RomKind::CommandTable;
  // Ten records of 27 bytes follow the 4-byte table head. The ninth ends at 4 + 9 * 27 = 247, the
  // last offset the reader accepts as an end, and the tenth starts there. Byte 14 of a record is
  // the id searched for.
  Bytes lines(10 * 27, 0);
  lines[9 * 27] = 25, lines[9 * 27 + 14] = 0x77;  // the tenth record
  lines[8 * 27] = 24, lines[8 * 27 + 14] = 0x66;  // the ninth
  recipe.data_tables[rom::kDataLines] = CommonTable(1, 1, lines);
  Bytes image = BuildRom(board.preset(), recipe);
  EXPECT_EQ(ulGCOGetRomDdcLine(ViewOf(image), 0x66), 3u);
  EXPECT_EQ(ulGCOGetRomDdcLine(ViewOf(image), 0x77), 0u);
}

TEST_F(Rom, CommandTableTmdsVideoOutAndSmallTables) {
  Board& board = UseBoard("zel-v6");
  GCO_ROM_VIEW v = ViewOf(board.rom);
  GCO_TMDS_PLL_INFO t;
  ASSERT_TRUE(bGCOGetRomTmdsInfo(v, GDO_DISPLAY_DFP, &t));
  EXPECT_EQ(t.usValue, 16500) << "the transmitter's maximum clock";
  EXPECT_EQ(t.ulCount, 2u);
  EXPECT_EQ(t.aPairs[0].ulLimit, 15000u);
  // The four fields pack to 0x0A | 0xC0 | 0x2000 | 0x10000 = 0x120CA.
  EXPECT_EQ(t.aPairs[0].ulValue, 0x0Au | 0x03u << 6 | 0x2u << 12 | 0x1u << 16);
  EXPECT_EQ(t.aPairs[1].ulLimit, 0xFFFFFFFFu);
  ASSERT_TRUE(bGCOReadRomTmdsInfoCmd(v, GDO_DISPLAY_DFPX, &t));
  EXPECT_EQ(t.usValue, 16500) << "no external transmitter table: the default";
  RomRecipe recipe;
  recipe.kind = RomKind::CommandTable;
  // The first two bytes are the maximum clock, 0x3A98 = 15000. The third, 3, is moved up by one
  // bit and joined with bit 0, which gives flags of 7.
  recipe.data_tables[rom::kDataExtTmds] = CommonTable(1, 1, {0x98, 0x3A, 0x3, 0, 0, 0, 0, 0});
  Bytes ext = BuildRom(board.preset(), recipe);
  ASSERT_TRUE(bGCOReadRomTmdsInfoCmd(ViewOf(ext), GDO_DISPLAY_DFPX, &t));
  EXPECT_EQ(t.usValue, 15000);
  EXPECT_EQ(t.ulFlags, 1u | 3u << 1);

  USHORT word = 0;
  UCHAR byte = 0;
  ASSERT_TRUE(bGCOGetRomVideoOutInfo(v, &word, &byte));
  EXPECT_EQ(word, 108);
  EXPECT_EQ(byte, 0x05 | 0x40 | 0x80);
  GCO_ROM_TABLE19_RECORD r;
  ASSERT_TRUE(bGCOReadRomTable19(v, 2, &r));
  EXPECT_EQ(r.usWord, 0x200);
  EXPECT_EQ(r.aucBytes[4], 2) << "byte +5, the key";
  EXPECT_FALSE(bGCOReadRomTable19(v, 9, &r));
  UCHAR b16 = 0;
  ASSERT_TRUE(bGCOReadRomTable16(v, &b16));
  EXPECT_EQ(b16, 1);
  GCO_ROM_TABLE13 t13;
  ASSERT_TRUE(bGCOReadRomTable13(v, &t13));
  EXPECT_EQ(t13.aucBytes[0], 1);
  EXPECT_TRUE(bGCORomTable2Flags(v));
  // A version-1.x table of content revision 0 is refused.
  recipe.data_tables[rom::kDataVideoOut] = CommonTable(1, 0, Bytes(152, 0));
  Bytes v0 = BuildRom(board.preset(), recipe);
  EXPECT_FALSE(bGCOGetRomVideoOutInfo(ViewOf(v0), &word, &byte));
  EXPECT_EQ(word, 0);
}

TEST_F(Rom, CommandTablePowerStates) {
  Board& board = UseBoard("zel-v6");
  GCO_ROM_POWER_STATES s;
  ASSERT_TRUE(bGCOReadRomPowerTable(ViewOf(board.rom), &s));
  ASSERT_EQ(s.ulCount, 2u);
  EXPECT_TRUE(s.aStates[0].ulFlags & 0x8000);
  EXPECT_EQ(s.aStates[0].usEngineClock, board.preset().engine_clock / 10);
  EXPECT_EQ(s.aStates[0].ucGpioRegister, 102) << "the voltage GPIO from the line table";
  EXPECT_EQ(s.aStates[0].ucGpioBit, 3);
  EXPECT_EQ(s.ulThermalType, 1u);
  EXPECT_EQ(s.ulControlWord, 0x21000000u);

  // The default state comes first wherever it stands; states marked 0x28000 pair up.
  auto table = [](std::vector<ULONG> flags) {
    Bytes p(6 + 21 * flags.size(), 0);
    p[5] = UCHAR(flags.size());
    for (std::size_t i = 0; i < flags.size(); ++i) {
      for (int k = 0; k < 4; ++k) p[6 + 21 * i + k] = UCHAR(flags[i] >> (8 * k));
      p[6 + 21 * i + 12] = UCHAR(10 + i);
    }
    return CommonTable(1, 1, p);
  };
  RomRecipe recipe;
  recipe.kind = RomKind::CommandTable;
  // The third state is the default and moves to the front, so the clocks come out as 12, 10, 11,
  // 13. The two states marked 0x20000 then stand third and fourth. Partners are counted from 1, so
  // they name each other as 4 and 3.
  recipe.data_tables[rom::kDataPower] = table({0x1, 0x20000, 0x8000, 0x20000});
  Bytes image = BuildRom(board.preset(), recipe);
  ASSERT_TRUE(bGCOReadRomPowerTable(ViewOf(image), &s));
  EXPECT_EQ(s.aStates[0].usEngineClock, 12) << "the default state";
  EXPECT_EQ(s.aStates[1].usEngineClock, 10);
  EXPECT_EQ(s.aStates[2].ucPartner, 4);
  EXPECT_EQ(s.aStates[3].ucPartner, 3);
  // In the nine-state case each state has the default flag, so the count is the reason for the
  // refusal and not a missing default.
  struct Bad {
    const char* what;
    std::vector<ULONG> flags;
  } bad[] = {{"no default state", {0x1, 0x2}}, {"nine states", std::vector<ULONG>(9, 0x8000)}, {"no states", {}}};
  for (const Bad& b : bad) {
    recipe.data_tables[rom::kDataPower] = table(b.flags);
    Bytes img = BuildRom(board.preset(), recipe);
    EXPECT_FALSE(bGCOReadRomPowerTable(ViewOf(img), &s)) << b.what;
    EXPECT_EQ(s.ulCount, 0u) << b.what;
  }
}

TEST_F(Rom, EveryLibraryFailureIsAFailure) {
  Board& board = UseBoard("zel-v6");
  GCO_STATE* s = StateFor(board, board.rom, true);
  // Library results are translated to the caller's codes, and a result without a code of its own,
  // such as 5 or 112, becomes 1. The blanking call reduces this to TRUE for 0 and FALSE for the
  // rest.
  struct Case {
    ULONG library, miniport;
  } cases[] = {{0, 0}, {2, 257}, {110, 256}, {111, 258}, {112, 1}, {1, 1}, {5, 1}};
  for (const Case& c : cases) {
    // Replaces the library's answer for the calls of this turn. It captures the loop's case by
    // reference and so must not stay set after the loop.
    MP().library = [&](ULONG, PVOID) { return c.library; };
    EXPECT_EQ(ulGCORunRomTable59(&s->Start), c.miniport) << "library result " << c.library;
    EXPECT_EQ(bGCOBlankByBios(&s->Start, 0, 0), c.miniport == 0 ? TRUE : FALSE) << "library result " << c.library;
  }
  MP().library = nullptr;
  // A table the ROM lacks: the real library answers a failure.
  EXPECT_NE(ulGCORunRomTable11(&s->Start, 10000), 0u);
  EXPECT_FALSE(bGCOBlankByBios(&s->Start, 0, 1));
}

TEST_F(Rom, ScratchWriterSetsTheBiosDisplayState) {
  Board& board = UseBoard("zel-v6");
  GCO_STATE* s = StateFor(board, board.rom, true);
  struct Case {
    const char* what;
    ULONG options;
    std::vector<ULONG> records;
    // Expected register values. For sets 0x1 and 0x8, register 7 has the first controller's set in
    // the low half and the second's in the high half, and register 10 has the union, 0x9, in its
    // high half.
    ULONG flags, r7, r9, r10, r10_before, r4;
  } cases[] = {
      {"controller 0 drives a CRT, controller 1 a DFP", 0, {0x1, 0x8}, 0, 0x00080001, 0x1, 0x00090000, 0, 0},
      {"the same display on both: the second's half", 0, {0x1, 0x1}, 0, 0x00010001, 0x1, 0x00010000, 0, 0},
      {"update all: the first set's low bits",
       GXO_OPTION_UPDATE_ALL_DISPLAYS,
       {0x1, 0x1},
       0,
       0x00010001,
       0x1,
       0x00010000,
       0,
       0},
      {"TV and CV bits move to 0x80 and 0x100", 0, {0x20 | 0x40, 0}, 0, 0x180, 0x180, 0x01800000, 0, 0},
      {"register 10 with bit 0 is left alone", 0, {0x2, 0}, 0, 0x2, 0x2, 0x1, 0x1, 0},
      {"caller flags reach register 4",
       0,
       {0x1, 0},
       0x1 | 0x8 | 0x10 | 0x20 | 0x40,
       0x1,
       0x1,
       0x00010000,
       0,
       0x2 | 0x10000 | 0x200 | 0x20000 | 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set afresh in each turn, so the update-all option of one case does not carry over to the
    // next.
    s->Start.ulOptionBits = GXO_OPTION_CMD_TABLE_ROM | c.options;
    for (ULONG r : {4, 7, 9}) board.chip().poke(r, 0);
    board.chip().poke(10, c.r10_before);
    vGCOWriteBiosScratchState(&s->Start, c.records.data(), ULONG(c.records.size()), c.flags);
    EXPECT_EQ(board.chip().peek(7), c.r7);
    EXPECT_EQ(board.chip().peek(9), c.r9);
    EXPECT_EQ(board.chip().peek(10), c.r10);
    EXPECT_EQ(board.chip().peek(4), c.r4);
  }
  board.chip().poke(7, 0x1F | 0x180);
  // The reverse mapping: bits 0x80 and 0x100 of the register return to 0x20 and 0x40, and with
  // 0x1F this gives 0x7F.
  EXPECT_EQ(ulGCOReadScratchDisplayBits(&s->Start), 0x7Fu);
  EXPECT_EQ(ulGCORemapDisplayBits(GDO_DISPLAY_LCD | GDO_DISPLAY_CRT | GDO_DISPLAY_DFPX), 0x1u | 0x2u | 0x80u);
  for (ULONG r : {4, 7, 9, 10}) board.chip().poke(r, 0);
}

TEST_F(Rom, CommandTableLcdPanel) {
  Board& board = UseBoard("zel-p2");
  GCO_ROM_VIEW v = ViewOf(board.rom);
  GCO_ROM_PANEL_INFO p;
  ASSERT_TRUE(bGCOReadRomLcdInfoCmd(v, &p));
  EXPECT_EQ(+p.usWidth, 1024);
  EXPECT_EQ(+p.usHeight, 768);
  EXPECT_EQ(W(Bytes(p.Cmd.aucDetailedTiming, p.Cmd.aucDetailedTiming + 2), 0), 6500);
  EXPECT_EQ(+p.Cmd.usTable19Word, 0x100) << "the record of key 1";
  // 800x600 is listed at 60 but refused at 50, so the refresh rate takes part in the match along
  // with the size.
  struct Case {
    ULONG w, h, r;
    BOOL match;
  } cases[] = {{1024, 768, 60, TRUE}, {800, 600, 60, TRUE}, {800, 600, 50, FALSE}, {1280, 1024, 60, FALSE}};
  for (const Case& c : cases) {
    DAL_MODE m{0, c.w, c.h, 32, c.r};
    EXPECT_EQ(bGCOMatchRomTableMode(v, &m), c.match) << c.w << "x" << c.h << "@" << c.r;
  }
}

TEST_F(Rom, CommandTableParameterBlocksReachTheLibrary) {
  RomRecipe recipe;
  recipe.kind = RomKind::CommandTable;
  // Writes a small command program that copies dword i of its parameter block to register 400 + i.
  // The block a call hands to the library can then be read from the registers.
  auto copy = [](unsigned dwords, unsigned params) {
    std::string src;
    for (unsigned i = 0; i < dwords; ++i)
      src += "move reg:" + std::to_string(400 + i) + ", param:" + std::to_string(i) + "\n";
    return AssembleCommandTable(src + "end\n", 0, UCHAR(params));
  };
  for (int table : {34, 35, 39, 40, 12, 42, 10, 11}) recipe.command_tables[table] = copy(5, 20);
  // Besides copying its input, this program writes 5 and 8 into bytes 2 and 3 of the second
  // parameter dword. They stand for the dividers the caller reads back from the block.
  recipe.command_tables[60] = AssembleCommandTable(
      "move reg:400, param:0\nmove reg:401, param:1.b0\nmove param:1.b16, imm:5.b0\nmove param:1.b24, imm:8.b0\nend\n",
      0, 8);
  recipe.command_tables[59] = AssembleCommandTable("move reg:400, imm:59\nend\n");
  // The recipe must be complete before this call, because the ROM the board starts with is built
  // from it.
  auto board = &UseBoard("zel-v6", &recipe);
  GCO_STATE* s = StateFor(*board, board->rom, true);
  // Returns the first n copied dwords and clears all five registers, so a call that never reached
  // the library cannot pass on the values of the one before.
  auto regs = [&](unsigned n) {
    std::vector<ULONG> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(board->chip().peek(400 + i));
    for (unsigned i = 0; i < 5; ++i) board->chip().poke(400 + i, 0);
    return v;
  };
  ASSERT_TRUE(bGCOBlankByBios(&s->Start, 1, 1));
  EXPECT_EQ(regs(1), (std::vector<ULONG>{0x0101}));
  ASSERT_TRUE(bGCORomEnableCrtc(&s->Start, 0, 1));
  // The controller is in byte 0 and the enable flag in byte 1, so controller 0 with 1 gives
  // 0x0100.
  EXPECT_EQ(regs(1), (std::vector<ULONG>{0x0100}));
  const GCO_CRTC_TIMING t{0xE, 1344, 1024, 1048, 136, 806, 768, 771, 6, 6500, 0, 0, 0, 0, {0, 0}};
  ASSERT_TRUE(bGCORomSetCrtcTiming(&s->Start, 1, &t));
  // Two 16-bit fields share a dword, the earlier one in the low half. The flags 0xE become 0x86:
  // bits 1 and 2 stay, and bit 3 moves to bit 7.
  EXPECT_EQ(regs(5), (std::vector<ULONG>{1024u << 16 | 1344, 136u << 16 | 1048, 768u << 16 | 806, 6u << 16 | 771,
                                         1u << 16 | 0x86}))
      << "misc: interlace in bit 7, sync polarities in bits 1-2; the controller byte";
  const GCO_OVERSCAN record{0x11, 0x22, 0x33, 0x44};
  ASSERT_TRUE(bGCORunRomTable40(&s->Start, 1, &record));
  EXPECT_EQ(regs(3), (std::vector<ULONG>{0x11u << 16 | 0x22, 0x33u << 16 | 0x44, 1}));
  ASSERT_TRUE(bGCORomSelectCrtcSource(&s->Start, 1, GDO_DISPLAY_DFPX));
  // Byte 0 is the controller and byte 1 the device index, 7 for this display type.
  EXPECT_EQ(regs(1), (std::vector<ULONG>{0x0701}));
  EXPECT_FALSE(bGCORomSelectCrtcSource(&s->Start, 1, 0x80)) << "a type without a device index";
  EXPECT_EQ(ulGCORunRomTable10(&s->Start, 32000), 0u);
  EXPECT_EQ(regs(1), (std::vector<ULONG>{32000}));
  UCHAR refDiv = 0, postDiv = 0;
  ASSERT_TRUE(bGCORomComputeClockPll(&s->Start, 6500, 2, &refDiv, &postDiv));
  EXPECT_EQ(regs(2), (std::vector<ULONG>{6500, 2}));
  EXPECT_EQ(refDiv, 5);
  EXPECT_EQ(postDiv, 8);
  EXPECT_EQ(ulGCORunRomTable59(&s->Start), 0u);
  EXPECT_EQ(regs(1), (std::vector<ULONG>{59}));
  // The default clocks: through tables 47 and 48, or from the firmware table in a test environment.
  ULONG clock = 0;
  ASSERT_TRUE(bGCOGetRomMemoryClock(&s->Start, &clock));
  EXPECT_EQ(clock, board->preset().memory_clock);
  ASSERT_TRUE(bGCOGetRomEngineClock(&s->Start, &clock));
  EXPECT_EQ(clock, board->preset().engine_clock);
  EXPECT_EQ(MP().executed.back(), (std::pair<ULONG, ULONG>{48, 0}));
  s->Start.ulObjectFlags |= GXO_FLAG_TEST_ENVIRONMENT;
  // Emptied first, so the check for no executed table concerns the next call alone.
  MP().executed.clear();
  ASSERT_TRUE(bGCOGetRomEngineClock(&s->Start, &clock));
  EXPECT_EQ(clock, board->preset().engine_clock);
  EXPECT_TRUE(MP().executed.empty()) << "read from the firmware table";
  const USHORT values[3] = {0x11, 0, 0x22};
  ASSERT_TRUE(bGCORunRomTable12(&s->Start, 0, values, 7, 0xCAFE));
  // The first dword packs 1, 7 << 8 and 0x11 << 16 into 0x00110701. The second has the middle
  // value, 0, in its low half and 0x22 in its high half.
  EXPECT_EQ(regs(4), (std::vector<ULONG>{1u | 7u << 8 | 0x11u << 16, 0x22u << 16, 0xCAFE, 0}))
      << "controller flag 1 for controller 0, the byte, the record's three 16-bit values, the value";
}

}  // namespace
}  // namespace gco_test

#include "hw/rom.h"

#include "hw/chip_memory_regs.h"
#include "hw/ddc.h"
#include "hw/registers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace sim::hw {

// ------------------------------------------------------------------------------------------------
// Layout

void RomImage::grow(std::size_t end) {
  if (end > 0x10000) throw std::length_error("ROM image larger than 64 KB");
  if (bytes_.size() < end) bytes_.resize(end, 0);
}
std::uint16_t RomImage::place(const std::vector<std::uint8_t>& data, unsigned align) {
  std::size_t off = (cursor_ + align - 1) / align * align;
  grow(off + data.size());
  std::copy(data.begin(), data.end(), bytes_.begin() + std::ptrdiff_t(off));
  cursor_ = off + data.size();
  return std::uint16_t(off);
}
void RomImage::put8(std::size_t off, std::uint8_t v) {
  grow(off + 1);
  bytes_[off] = v;
}
void RomImage::put16(std::size_t off, std::uint16_t v) {
  put8(off, std::uint8_t(v));
  put8(off + 1, std::uint8_t(v >> 8));
}
void RomImage::put32(std::size_t off, std::uint32_t v) {
  put16(off, std::uint16_t(v));
  put16(off + 2, std::uint16_t(v >> 16));
}
void RomImage::put_text(std::size_t off, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) put8(off + i, std::uint8_t(s[i]));
}

std::vector<std::uint8_t> CommonTable(std::uint8_t format_rev, std::uint8_t content_rev,
                                      const std::vector<std::uint8_t>& body) {
  std::size_t size = body.size() + 4;
  if (size > 0xFFFF) throw std::length_error("ROM table larger than 64 KB");
  std::vector<std::uint8_t> t(size, 0);
  t[0] = std::uint8_t(size), t[1] = std::uint8_t(size >> 8), t[2] = format_rev, t[3] = content_rev;
  std::copy(body.begin(), body.end(), t.begin() + 4);
  return t;
}

// ------------------------------------------------------------------------------------------------
// Command-table assembler

namespace {

struct Operand {
  int type = -1;        // location type 0-7
  std::uint32_t value = 0;
  int align = 0;        // 0 dword, 1-3 word at 0/8/16, 4-7 byte at 0/8/16/24
  bool has_suffix = false;
};

constexpr struct {
  const char* name;
  int type;
} kLocations[] = {{"reg", 0}, {"param", 1}, {"work", 2}, {"fb", 3}, {"data", 4}, {"imm", 5}, {"pll", 6}, {"mc", 7}};

constexpr struct {
  const char* name;
  int align;
} kSuffixes[] = {{"d", 0}, {"w0", 1}, {"w8", 2}, {"w16", 3}, {"b0", 4}, {"b8", 5}, {"b16", 6}, {"b24", 7}};

constexpr struct {
  const char* name;
  int base;
  bool to_pll_mc;  // whether PLL and memory-controller destinations exist
} kFamilies[] = {{"move", 1, true},   {"and", 7, true},      {"or", 13, true},   {"shl", 19, false},
                 {"shr", 25, false},  {"mul", 31, true},     {"div", 37, true},  {"add", 43, true},
                 {"sub", 49, true},   {"compare", 60, true}, {"test", 74, true}, {"clear", 84, true},
                 {"mask", 92, true}};

constexpr struct {
  const char* name;
  std::uint8_t op;
} kJumps[] = {{"jump", 67},       {"jump_equal", 68},       {"jump_below", 69},    {"jump_above", 70},
              {"jump_below_equal", 71}, {"jump_above_equal", 72}, {"jump_not_equal", 73}};

// Instructions the interpreter refuses; assembled as their bare opcode.
constexpr struct {
  const char* name;
  std::uint8_t op;
} kUnsupported[] = {{"repeat", 83}, {"post_code", 98}, {"beep", 99}, {"save_reg", 100}, {"restore_reg", 101}};

std::string Trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

unsigned SourceWidth(int align) { return align == 0 ? 4 : align <= 3 ? 2 : 1; }
int PositionOf(int dst_align, int src_align) {
  if (src_align == 0) return 0;
  if (src_align <= 3) return dst_align >= 1 && dst_align <= 3 ? dst_align - 1 : 0;
  return dst_align >= 4 ? dst_align - 4 : 0;
}

class Assembler {
 public:
  std::vector<std::uint8_t> run(std::string_view src) {
    std::istringstream in{std::string(src)};
    std::string line;
    while (std::getline(in, line)) {
      ++line_no_;
      if (auto c = line.find(';'); c != std::string::npos) line.resize(c);
      line = Trim(line);
      if (line.empty()) continue;
      if (line.back() == ':') {
        std::string name = Trim(line.substr(0, line.size() - 1));
        if (name.empty() || labels_.count(name)) fail("label \"" + name + "\" is empty or defined twice");
        labels_[name] = std::uint16_t(6 + code_.size());
        continue;
      }
      instruction(line);
    }
    for (const auto& f : fixups_) {
      auto it = labels_.find(f.label);
      if (it == labels_.end()) throw AsmError("line " + std::to_string(f.line) + ": no label \"" + f.label + "\"");
      code_[f.at] = std::uint8_t(it->second);
      code_[f.at + 1] = std::uint8_t(it->second >> 8);
    }
    return code_;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw AsmError("line " + std::to_string(line_no_) + ": " + what);
  }

  std::uint32_t number(const std::string& s) const {
    std::size_t used = 0;
    unsigned long long v = 0;
    try {
      v = std::stoull(s, &used, 0);
    } catch (...) {
      used = 0;
    }
    if (!used || used != s.size() || v > 0xFFFFFFFFull) fail("\"" + s + "\" is not a 32-bit number");
    return std::uint32_t(v);
  }

  Operand operand(const std::string& text) const {
    std::string t = Trim(text);
    auto colon = t.find(':');
    if (colon == std::string::npos) fail("operand \"" + t + "\" is not location:value");
    Operand o;
    std::string loc = t.substr(0, colon), rest = t.substr(colon + 1);
    for (const auto& l : kLocations)
      if (loc == l.name) o.type = l.type;
    if (o.type < 0) fail("unknown location \"" + loc + "\"");
    if (auto dot = rest.find('.'); dot != std::string::npos) {
      std::string suf = rest.substr(dot + 1);
      rest.resize(dot);
      o.has_suffix = true;
      o.align = -1;
      for (const auto& s : kSuffixes)
        if (suf == s.name) o.align = s.align;
      if (o.align < 0) fail("unknown field \"." + suf + "\"");
    }
    o.value = number(rest);
    return o;
  }

  void emit8(std::uint32_t v) { code_.push_back(std::uint8_t(v)); }
  void emit16(std::uint32_t v) {
    emit8(v);
    emit8(v >> 8);
  }
  void emit_value(std::uint32_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) emit8(v >> (8 * i));
  }
  void emit_dst(const Operand& d) {
    if (d.type == 0) {
      if (d.value > 0xFFFF) fail("register index above 0xFFFF");
      emit16(d.value);
    } else {
      if (d.value > 0xFF) fail("operand index above 0xFF");
      emit8(d.value);
    }
  }
  void emit_src(const Operand& s) {
    if (s.type == 0 || s.type == 4) {
      if (s.value > 0xFFFF) fail("register or data offset above 0xFFFF");
      emit16(s.value);
    } else if (s.type == 5) {
      unsigned w = SourceWidth(s.align);
      if (w < 4 && s.value >> (8 * w)) fail("immediate does not fit its field");
      emit_value(s.value, w);
    } else {
      if (s.value > 0xFF) fail("operand index above 0xFF");
      emit8(s.value);
    }
  }
  static std::uint8_t attribute(const Operand& src, int pos) {
    return std::uint8_t((src.type & 7) | (src.align & 7) << 3 | (pos & 3) << 6);
  }
  int dst_type(const Operand& d, bool to_pll_mc) const {
    switch (d.type) {
      case 0: case 1: case 2: case 3: return d.type;
      case 6: if (to_pll_mc) return 4; break;
      case 7: if (to_pll_mc) return 5; break;
      default: break;
    }
    fail("this destination cannot be written by this instruction");
  }

  std::vector<std::string> split_operands(const std::string& s) const {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (char c : s) {
      if (c == '{') ++depth;
      if (c == '}') --depth;
      if (c == ',' && depth == 0) {
        out.push_back(Trim(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!Trim(cur).empty()) out.push_back(Trim(cur));
    return out;
  }

  void instruction(const std::string& line) {
    std::size_t sp = line.find_first_of(" \t");
    std::string op = line.substr(0, sp), rest = sp == std::string::npos ? "" : Trim(line.substr(sp));
    auto args = split_operands(rest);
    auto want = [&](std::size_t n) {
      if (args.size() != n) fail(op + " takes " + std::to_string(n) + " operand" + (n == 1 ? "" : "s"));
    };
    for (const auto& f : kFamilies) {
      if (op != f.name) continue;
      if (op == "clear") {
        want(1);
        Operand d = operand(args[0]);
        emit8(std::uint32_t(f.base + dst_type(d, f.to_pll_mc)));
        emit8(std::uint8_t((d.align & 7) << 3 | (PositionOf(d.align, d.align) & 3) << 6));
        emit_dst(d);
        return;
      }
      if (op == "mask") {
        want(3);
        Operand d = operand(args[0]), m = operand(args[1]), v = operand(args[2]);
        if (m.type != 5 || v.type != 5) fail("mask takes two immediates");
        v.align = m.align;
        emit8(std::uint32_t(f.base + dst_type(d, true)));
        emit8(attribute(m, PositionOf(d.align, m.align)));
        emit_dst(d);
        emit_src(m);
        emit_src(v);
        return;
      }
      want(2);
      Operand d = operand(args[0]), s = operand(args[1]);
      if (s.type == 5 && s.value > 0xFF && !s.has_suffix) s.align = 0;
      emit8(std::uint32_t(f.base + dst_type(d, f.to_pll_mc)));
      emit8(attribute(s, PositionOf(d.align, s.align)));
      emit_dst(d);
      if ((op == "shl" || op == "shr") && s.type == 5) {
        // A shift count given as an immediate is always one byte; the field says what is shifted.
        if (s.value > 0xFF) fail("shift count above 0xFF");
        emit8(s.value);
        return;
      }
      emit_src(s);
      return;
    }
    for (const auto& j : kJumps) {
      if (op != j.name) continue;
      want(1);
      emit8(j.op);
      fixups_.push_back({code_.size(), args[0], line_no_});
      emit16(0);
      return;
    }
    if (op == "byte") {  // raw bytes, for tables the instructions cannot express
      if (args.empty()) fail("byte takes at least one value");
      for (const auto& a : args) {
        std::uint32_t v = number(a);
        if (v > 0xFF) fail("byte value above 0xFF");
        emit8(v);
      }
      return;
    }
    for (const auto& u : kUnsupported)
      if (op == u.name) return want(0), emit8(u.op);
    if (op == "end") return want(0), emit8(91);
    if (op == "nop") return want(0), emit8(90);
    if (op == "set_pci") return want(0), emit8(56);
    if (op == "set_io") return want(0), emit8(57);
    if (op == "set_port" || op == "set_block") {
      want(1);
      std::uint32_t v = number(args[0]);
      if (v > 0xFFFF) fail(op + " takes a 16-bit value");
      emit8(op == "set_port" ? 55 : 58);
      emit16(v);
      return;
    }
    if (op == "delay_ms" || op == "delay_us" || op == "call" || op == "set_data") {
      want(1);
      std::uint32_t v = number(args[0]);
      if (v > 0xFF) fail(op + " takes an 8-bit value");
      emit8(op == "delay_ms" ? 80 : op == "delay_us" ? 81 : op == "call" ? 82 : 102);
      emit8(v);
      return;
    }
    if (op == "set_fb_window") {
      want(1);
      Operand s = operand(args[0]);
      emit8(59);
      emit8(attribute(s, 0));
      emit_src(s);
      return;
    }
    if (op == "switch") {
      auto brace = rest.find('{');
      if (brace == std::string::npos || rest.back() != '}') fail("switch takes source {value: label, ...}");
      Operand s = operand(rest.substr(0, brace));
      emit8(66);
      emit8(attribute(s, 0));
      emit_src(s);
      for (const auto& c : split_operands(rest.substr(brace + 1, rest.size() - brace - 2))) {
        auto colon = c.find(':');
        if (colon == std::string::npos) fail("switch case \"" + c + "\" is not value: label");
        emit8(0x63);
        emit_value(number(Trim(c.substr(0, colon))), SourceWidth(s.align));
        fixups_.push_back({code_.size(), Trim(c.substr(colon + 1)), line_no_});
        emit16(0);
      }
      emit8(0x5A);
      emit8(0x5A);
      return;
    }
    fail("unknown instruction \"" + op + "\"");
  }

  struct Fixup {
    std::size_t at;
    std::string label;
    int line;
  };
  std::vector<std::uint8_t> code_;
  std::map<std::string, std::uint16_t> labels_;
  std::vector<Fixup> fixups_;
  int line_no_ = 0;
};

}  // namespace

std::vector<std::uint8_t> AssembleCommandTable(std::string_view source, std::uint8_t work_units,
                                               std::uint8_t param_bytes) {
  std::vector<std::uint8_t> body{work_units, param_bytes};
  auto code = Assembler().run(source);
  body.insert(body.end(), code.begin(), code.end());
  return CommonTable(1, 1, body);
}

// ------------------------------------------------------------------------------------------------
// ROM images

namespace {

std::vector<std::uint8_t> Bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

void Put16(std::vector<std::uint8_t>& v, std::size_t off, std::uint16_t x) {
  v.at(off) = std::uint8_t(x), v.at(off + 1) = std::uint8_t(x >> 8);
}
void Put32(std::vector<std::uint8_t>& v, std::size_t off, std::uint32_t x) {
  Put16(v, off, std::uint16_t(x)), Put16(v, off + 2, std::uint16_t(x >> 16));
}
std::vector<std::uint8_t> Text(std::string_view s) {
  std::vector<std::uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

// Connector entries: kind in bits 12-15, DDC line in bits 8-11, bit 0 second DAC, bit 4 external, bit 5 TV DAC.
std::vector<std::uint8_t> ConnectorTable(const ChipPreset& chip) {
  struct Conn {
    std::uint32_t type;
    std::uint16_t entry;
  };
  const Conn conns[] = {{0x01, 0x2100}, {0x10, 0x2301}, {0x08, 0x3200}, {0x20, 0x3410}, {0x04, 0x1020}, {0x40, 0x1020}};
  std::vector<std::uint16_t> entries;
  for (const auto& c : conns) {
    if (!(chip.outputs & c.type)) continue;
    std::uint16_t entry = c.entry;
    if (c.type == 0x01) entry = std::uint16_t((entry & ~0xF00u) | ddc::LineForRegister(chip.crt_ddc_register) << 8);
    entries.push_back(entry);
  }
  std::vector<std::uint8_t> t{std::uint8_t(1 << 4), std::uint8_t(entries.size())};
  for (auto e : entries) t.push_back(std::uint8_t(e)), t.push_back(std::uint8_t(e >> 8));
  return t;
}

void CommonStrings(RomImage& img, const RomRecipe& recipe) {
  img.put8(0, 0x55);
  img.put8(1, 0xAA);
  img.put8(3, 0xEB);  // a short jump over the header to the (absent) entry code
  img.put8(4, 0x4C);
  img.put_text(rom::kDate, recipe.date.substr(0, 14));
  img.set_cursor(rom::kHeaderAt);
}

void Finish(RomImage& img, std::vector<std::uint8_t>* out) {
  std::size_t size = std::max<std::size_t>(img.size() + 1, 32 * 1024);
  size = (size + 511) / 512 * 512;
  img.put8(size - 1, 0);
  img.put8(2, std::uint8_t(size / 512));
  std::uint8_t sum = RomChecksum(img.bytes());
  img.put8(size - 1, std::uint8_t(256 - sum));
  *out = img.bytes();
}

constexpr std::uint32_t kRomCrt = 0x1, kRomLcd = 0x2, kRomTv = 0x4, kRomDfp = 0x8, kRomCrt2 = 0x10, kRomDfpx = 0x20, kRomCv = 0x40;

// A 17-byte power level as the ROM stores it, its GPIO list placed first when it has one.
std::vector<std::uint8_t> PowerLevelBytes(RomImage& img, const RomPowerLevel& l) {
  std::vector<std::uint8_t> b(17, 0);
  Put16(b, 0, l.flags), Put32(b, 2, l.memory_clock), Put32(b, 6, l.engine_clock);
  b[10] = l.refresh;
  Put16(b, 11, l.gpio_register), b[13] = l.gpio_bit;
  if (!l.gpio_list.empty()) {
    if (l.gpio_list.size() > 3) throw std::length_error("a GPIO list of more than three entries");
    std::vector<std::uint8_t> list;
    for (auto [reg, bit] : l.gpio_list) list.insert(list.end(), {std::uint8_t(reg), std::uint8_t(reg >> 8), bit});
    Put16(b, 11, img.place(list)), b[13] = std::uint8_t(l.gpio_list.size());
  }
  b[14] = l.voltage;
  return b;
}

// The legacy tables the controller and display objects read (each only when the recipe has it).
void ObjectTables(RomImage& img, std::uint16_t hdr, const ChipPreset& chip, const RomRecipe& recipe) {
  // TMDS (+52): {count, flags, u16 value} and {u16 frequency, u32 PLL control} pairs.
  std::vector<RomTmdsPair> tmds = recipe.tmds;
  if (tmds.empty() && (chip.outputs & kRomDfp)) tmds = {{15000, 0x000A0}, {0xFFFF, 0x000B0}};
  if (tmds.size() > 4) throw std::length_error("more than four TMDS pairs");
  if (!tmds.empty()) {
    // {count, flags (bit 0: both links), one link's maximum clock when the connector has both}
    std::vector<std::uint8_t> t{std::uint8_t(tmds.size()), std::uint8_t(recipe.dfp_dual_link ? 1 : 0),
                                std::uint8_t(recipe.dfp_dual_link ? 16500 & 0xFF : 0),
                                std::uint8_t(recipe.dfp_dual_link ? 16500 >> 8 : 0)};
    for (const RomTmdsPair& p : tmds) {
      std::vector<std::uint8_t> e(6, 0);
      Put16(e, 0, p.frequency), Put32(e, 2, p.control);
      t.insert(t.end(), e.begin(), e.end());
    }
    img.put16(hdr + rom::kHdrTmds, img.place(t));
  }

  // LCD panel (+64): a 114-byte table, its mode records (31 bytes) and their timing records (32 bytes).
  std::optional<RomPanel> panel = recipe.panel;
  if (!panel && (chip.outputs & kRomLcd)) panel = DefaultRomPanel(recipe.panel_edid);
  if (panel) {
    if (panel->modes.size() > 24) throw std::length_error("more than 24 panel modes");
    auto t = Bytes(rom::kPanelTableSize);
    Put16(t, 25, panel->width), Put16(t, 27, panel->height), Put16(t, 29, panel->value);
    t[35] = panel->type;
    Put16(t, 44, panel->refresh_mask);
    t[48] = panel->refresh_index;
    t[61] = panel->flags;
    Put16(t, 46, panel->off_delay_ms);
    Put16(t, 40, panel->gpio_register);
    if (panel->gpio_bit > 31) throw std::out_of_range("panel GPIO bit above 31");
    t[42] = panel->gpio_bit;
    t[54] = panel->spread_flags;
    Put16(t, 55, panel->spread_amount);
    t[57] = panel->spread_step, t[58] = panel->spread_delay;
    t[59] = panel->link;
    if (panel->fb_div > 0x7FF || panel->post_div_code > 7) throw std::out_of_range("panel dividers out of range");
    t[37] = panel->ref_div;
    Put16(t, 62, std::uint16_t(panel->fb_div | panel->post_div_code << 12));
    if (panel->id.size() > 24) throw std::length_error("panel identification longer than 24 bytes");
    t[0] = std::uint8_t(panel->id.size());
    for (std::size_t i = 0; i < panel->id.size(); ++i) t[1 + i] = std::uint8_t(panel->id[i]);
    if (!panel->power_sequence.empty()) Put16(t, 38, img.place(panel->power_sequence));
    for (std::size_t i = 0; i < panel->modes.size(); ++i) {
      const RomPanelMode& m = panel->modes[i];
      auto r = Bytes(rom::kPanelModeSize);
      Put16(r, 0, m.width), Put16(r, 2, m.height);
      r[4] = m.flags;
      auto timing = [&](const std::vector<std::uint8_t>& d) -> std::uint16_t {
        if (d.empty()) return 0;
        auto b = d;
        b.resize(32, 0);
        return img.place(b);
      };
      Put16(r, 5, timing(m.timing_a)), Put16(r, 7, timing(m.timing_b));
      for (std::size_t k = 0; k < m.record.size() && 9 + k < r.size(); ++k) r[9 + k] = m.record[k];
      Put16(t, 64 + 2 * i, img.place(r));
    }
    img.put16(hdr + rom::kHdrPanel, img.place(t));
  }

  // Memory-timing ranges (+90): {1, lower, upper} with {kind, table offset} entries, 255 ends.
  if (!recipe.no_memory_timing) {
    std::vector<RomMemoryRange> ranges = recipe.memory_timing;
    // Default: one range around the memory clock whose kind-3 PLL list is empty (its end marker alone).
    if (ranges.empty()) ranges = {{10000, 50000, {{3, {255}}}}};
    std::vector<std::uint8_t> t;
    for (const RomMemoryRange& r : ranges) {
      t.insert(t.end(), {1, std::uint8_t(r.lower), std::uint8_t(r.lower >> 8), std::uint8_t(r.upper),
                         std::uint8_t(r.upper >> 8)});
      for (const auto& [kind, body] : r.kinds) {
        const std::uint16_t at = img.place(body);
        t.insert(t.end(), {kind, std::uint8_t(at), std::uint8_t(at >> 8)});
      }
    }
    t.push_back(255);
    img.put16(hdr + rom::kHdrMemoryTiming, img.place(t));
  }

  // DAC adjustment (+96).
  if (!recipe.dac.empty()) img.put16(hdr + rom::kHdrDac, img.place(recipe.dac));

  // The second memory PLL's clock record (+98): {0, 13, threshold, reference, divider, kind, F, E}.
  if (recipe.clock_record) {
    auto r = Bytes(13);
    r[1] = 13;
    Put16(r, 2, 20000), Put16(r, 4, std::uint16_t(chip.reference_clock)), Put16(r, 6, 12);
    r[8] = 1;
    Put16(r, 9, 0), Put16(r, 11, 100);
    img.put16(hdr + rom::kHdrClockRecord, img.place(r));
  }

  // Power table (+104): header (10 bytes, or 83 from revision 3 on with the state data and the
  // mode-register list), 8-byte entries pointing to 17-byte levels.
  std::vector<RomPowerLevel> levels = recipe.power_levels;
  if (levels.empty())
    levels = {{.flags = 0x800, .memory_clock = chip.memory_clock, .engine_clock = chip.engine_clock, .refresh = 2},
              {.flags = 0x80, .memory_clock = chip.memory_clock / 2, .engine_clock = chip.engine_clock / 2, .refresh = 2}};
  if (levels.size() > 8) throw std::length_error("more than eight power levels");
  {
    const std::uint8_t count = std::uint8_t(levels.size());
    std::vector<std::uint8_t> data(5, 0);
    std::vector<std::uint16_t> level_at;
    for (const RomPowerLevel& l : levels) {
      auto b = PowerLevelBytes(img, l);
      level_at.push_back(img.place(b));
      data.insert(data.end(), b.begin(), b.end());
    }
    const bool long_form = recipe.power_revision > 2;
    auto h = Bytes(long_form ? rom::kPowerHeaderLong : 10);
    h[0] = std::uint8_t(h.size());
    h[4] = 1, h[5] = 4;  // voltage control through a GPIO, line code 4
    std::vector<std::uint16_t> list_at(count, 0);
    if (const auto& reg = recipe.regulator) {
      // A regulator on I2C: kind 2, line code 4 (line 4) or 5 (line 256), its address, and its lists
      // (3-byte items {0xC000 | register, value}, ended by 0xFFFF).
      if (reg->line != 4 && reg->line != 256) throw std::invalid_argument("a regulator sits on line 4 or 256");
      if (reg->level_lists.size() > count) throw std::length_error("more regulator lists than power levels");
      auto place_list = [&](const std::vector<std::pair<std::uint8_t, std::uint8_t>>& items) -> std::uint16_t {
        if (items.empty()) return 0;
        std::vector<std::uint8_t> b;
        for (auto [r, v] : items) b.insert(b.end(), {r, 0xC0, v});
        b.insert(b.end(), {0xFF, 0xFF});
        return img.place(b);
      };
      h[4] = 2, h[5] = reg->line == 256 ? 5 : 4, h[6] = reg->address;
      Put16(h, 1, place_list(reg->default_list));
      for (std::size_t i = 0; i < reg->level_lists.size(); ++i) list_at[i] = place_list(reg->level_lists[i]);
    }
    h[7] = recipe.power_revision;
    h[8] = count;
    if (recipe.power_entry_size < 8) throw std::invalid_argument("power table entries of fewer than 8 bytes");
    h[9] = recipe.power_entry_size;
    if (long_form) {
      Put16(h, 10, img.place(data));
      const std::uint8_t list[] = {1, 0x32, 0x01, 15, 0, 0, 2, 0x33, 0x01, 255};
      std::copy(std::begin(list), std::end(list), h.begin() + 12);
      h[81] = std::uint8_t(data.size());
      h[82] = count;
    }
    for (std::uint8_t i = 0; i < count; ++i) {
      std::vector<std::uint8_t> e(recipe.power_entry_size, 0);
      e[0] = i;
      Put16(e, 4, level_at[i]);
      Put16(e, 6, list_at[i]);
      h.insert(h.end(), e.begin(), e.end());
    }
    img.put16(hdr + rom::kHdrPowerTable, img.place(h));
  }

  if (recipe.tv_i2c_encoder) {
    // The second library's table: version 6, long enough for its +28 word, which names the external
    // encoder's timing record (its I2C address at +7).
    std::vector<std::uint8_t> t = recipe.tv_table.empty() ? DefaultTvTable() : recipe.tv_table;
    if (t.size() < 30) t.resize(30, 0);
    t[3] = 6;
    Put16(t, 4, std::uint16_t(t.size()));
    std::vector<std::uint8_t> timing(8, 0);
    timing[7] = *recipe.tv_i2c_encoder;
    Put16(t, 28, img.place(timing));
    img.put16(hdr + rom::kHdrTv, img.place(t));
  } else if (!recipe.tv_table.empty()) {
    img.put16(hdr + rom::kHdrTv, img.place(recipe.tv_table));
  }
  if (!recipe.video_out.empty()) {
    if (recipe.video_out.size() != rom::kVideoOutSize) throw std::length_error("video-out record not 30 bytes");
    img.put16(hdr + rom::kHdrVideoOut, img.place(recipe.video_out));
  }

  // Value 5 (+106): the third byte of its table.
  if (recipe.value5) img.put16(hdr + rom::kHdrValue5, img.place({0, 3, recipe.value5}));
}

std::vector<std::uint8_t> BuildLegacy(const ChipPreset& chip, const RomRecipe& recipe) {
  RomImage img;
  CommonStrings(img, recipe);
  std::uint16_t hdr = img.place(Bytes(rom::kLegacyHeaderSize), 16);
  img.put16(rom::kHeaderPointer, hdr);
  img.put8(hdr + 0, 2);
  img.put8(hdr + rom::kHdrRevision, std::uint8_t(recipe.firmware_revision >> 16));
  img.put8(hdr + rom::kHdrRevision + 1, std::uint8_t(recipe.firmware_revision));
  img.put16(hdr + rom::kHdrSize, std::uint16_t(rom::kLegacyHeaderSize));
  img.put32(hdr + rom::kHdrTvSignature, 0x53565424);  // "$TVS"

  img.place(Text("BK-ZEL VER " + recipe.version));
  if (recipe.with_part_number) img.place(Text("P/N " + recipe.part_number));
  if (recipe.with_company) img.place(Text(recipe.company + recipe.id_string));
  if (recipe.with_oem_version) img.place(Text(recipe.oem_version));

  // Every table has its revision byte just in front of it.
  auto table = [&](std::size_t field, std::uint8_t revision, std::vector<std::uint8_t> body) {
    body.insert(body.begin(), revision);
    std::uint16_t at = std::uint16_t(img.place(body) + 1);
    img.put16(hdr + field, at);
    return at;
  };
  auto ref = Bytes(10);
  Put16(ref, 8, std::uint16_t(chip.reference_clock));
  table(rom::kHdrRefClockTable, 1, ref);

  auto board = Bytes(rom::kBoardRecordSize);
  std::string tag = chip.controllers > 1 ? "DGD1" : "SGD1";
  std::copy(tag.begin(), tag.end(), board.begin() + 8);
  table(rom::kHdrBoard, 1, board);

  auto pll = Bytes(rom::kPllInfoSize);
  pll[1] = std::uint8_t(rom::kPllInfoSize);
  Put16(pll, 8, std::uint16_t(chip.memory_clock));
  Put16(pll, 10, std::uint16_t(chip.engine_clock));
  Put16(pll, 14, std::uint16_t(chip.reference_clock));
  Put16(pll, 16, 12);
  Put32(pll, 22, 40000), Put32(pll, 34, 40000), Put32(pll, 46, 40000);  // largest PLL outputs (10 kHz)
  Put32(pll, 18, 2000), Put32(pll, 30, 2000), Put32(pll, 42, 2000);     // smallest
  Put16(pll, 26, std::uint16_t(chip.reference_clock)), Put16(pll, 28, 12);
  Put16(pll, 38, std::uint16_t(chip.reference_clock)), Put16(pll, 40, 12);
  // Revision 10: a fourth group and two further limits.
  Put16(pll, 52, std::uint16_t(chip.reference_clock));
  Put32(pll, 54, 2000), Put32(pll, 58, 40000), Put32(pll, 62, 2000), Put32(pll, 66, 40000);
  table(rom::kHdrPll, 10, pll);

  // The multimedia library's tables: {"$ZEL", revision, length with the 6-byte header, data} and
  // {revision, length, data} pointed to at its data.
  if (recipe.hardware_table.size() > 34) throw std::length_error("hardware table longer than 34 bytes");
  if (recipe.multimedia_table.size() > 40) throw std::length_error("multimedia table longer than 40 bytes");
  std::vector<std::uint8_t> hw{'$', 'Z', 'E', 'L', recipe.hardware_table_revision,
                               std::uint8_t(6 + recipe.hardware_table.size())};
  for (std::uint8_t b : recipe.hardware_table) hw.push_back(b);
  if (recipe.hardware_table.empty())
    for (int i = 0; i < 6; ++i) hw.push_back(0);
  img.put16(hdr + rom::kHdrHardwareTable, img.place(hw));
  std::vector<std::uint8_t> mm{recipe.multimedia_table_revision, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  if (!recipe.multimedia_table.empty()) {
    mm = {recipe.multimedia_table_revision, std::uint8_t(recipe.multimedia_table.size())};
    for (std::uint8_t b : recipe.multimedia_table) mm.push_back(b);
  }
  img.put16(hdr + rom::kHdrMultimediaTable, std::uint16_t(img.place(mm) + 2));

  auto clock = Bytes(rom::kClockInfoSize);
  const LegacyInitTables& init = recipe.init;
  // The objects' clock information: revision byte 0 (the library reads an I2C list only from revision 8
  // on), a 5-byte sub-table at word +17 and the register patch list at word +19.
  clock[0] = std::min<std::uint8_t>(recipe.clock_info_revision, 7);
  clock[1] = std::uint8_t(rom::kClockInfoSize);
  Put16(clock, 17, img.place({1, 0, 0, 0, 0}));
  {
    if (recipe.patches.size() >= 30) throw std::length_error("more than 29 register patches");
    std::vector<std::uint8_t> list{0, 0, std::uint8_t(recipe.patches.size())};
    for (const RomPatch& p : recipe.patches) {
      std::vector<std::uint8_t> e(10, 0);
      Put16(e, 0, p.byte_offset), Put32(e, 2, p.and_mask), Put32(e, 6, p.or_bits);
      list.insert(list.end(), e.begin(), e.end());
    }
    Put16(clock, 19, img.place(list));
  }
  if (!init.i2c_transfers.empty()) {
    if (init.i2c_transfers.size() > 255) throw std::length_error("more than 255 I2C init transfers");
    std::vector<std::uint8_t> list{2, 0, std::uint8_t(init.i2c_transfers.size()), 0};
    for (const RomI2cTransfer& t : init.i2c_transfers) {
      if (t.data.size() > 255 - 11) throw std::length_error("I2C init transfer longer than 244 bytes");
      std::vector<std::uint8_t> h(11, 0);
      h[0] = std::uint8_t(11 + t.data.size()), h[1] = t.engine, h[2] = t.flag_byte, h[10] = t.device;
      Put32(h, 6, t.flag_dword);
      list.insert(list.end(), h.begin(), h.end());
      list.insert(list.end(), t.data.begin(), t.data.end());
    }
    clock[0] = 8;
    clock[1] = std::uint8_t(rom::kClockInfoSize);
    Put16(clock, 28, img.place(list));
  }
  if (!recipe.flat_panel_on.empty() || !recipe.flat_panel_off.empty()) {
    auto record = Bytes(6);
    if (!recipe.flat_panel_on.empty()) Put16(record, 2, img.place(recipe.flat_panel_on));
    if (!recipe.flat_panel_off.empty()) Put16(record, 4, img.place(recipe.flat_panel_off));
    clock[0] = std::max<std::uint8_t>(clock[0], 6);
    Put16(clock, 23, img.place(record));
  }
  table(rom::kHdrClockInfo, 3, clock);
  auto optional = [&](std::size_t field, std::uint8_t revision, const std::vector<std::uint8_t>& body) {
    if (!body.empty()) table(field, revision, body);
  };
  // A board's register init table sets its memory controller up as the chip holds it from power-on, the
  // channel layout with its straps included, so a post after the driver chose fewer channels (a hang
  // recovery keeps the registers) starts again from the board's layout.
  if (init.register_table1.empty() && recipe.memory_mb) {
    const std::uint32_t layout = MemoryConfigAtPowerOn(chip, std::uint64_t(recipe.memory_mb) << 20);
    table(rom::kHdrRegisterTable1, init.register_table1_revision,
          rom::init::Cat({rom::init::Write(reg::kMemCntl, layout), rom::init::End()}));
  }
  optional(rom::kHdrRegisterTable1, init.register_table1_revision, init.register_table1);
  optional(rom::kHdrRegisterTable2, init.register_table2_revision, init.register_table2);
  // Every legacy ROM has a PLL table; without one given it only ends.
  if (init.pll_table.empty())
    table(rom::kHdrPllTable, 1, {0});
  else
    table(rom::kHdrPllTable, init.pll_table_revision, init.pll_table);
  if (!recipe.no_memory_list) {
    // {distance to the timing block, multiplier, revision} in front of the list; the end entry's high byte
    // 0xFF is byte 0 of the timing block, which the format byte follows.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> sizes = recipe.memory_sizes;
    if (sizes.empty()) {
      const unsigned channels = MemoryChannels(chip);
      for (std::uint32_t mb = chip.max_memory_mb / channels; mb >= 4; mb /= 2)
        sizes.push_back({std::uint8_t(mb / std::max<std::uint8_t>(recipe.memory_multiplier, 1)), MemoryStrapCode(mb)});
    }
    std::vector<std::uint8_t> timing = recipe.timing_block;
    if (timing.empty()) timing = {1, 0x0F, 0xFF};
    std::vector<std::uint8_t> list{std::uint8_t(2 * sizes.size() + 1), recipe.memory_multiplier,
                                   recipe.memory_list_revision};
    for (auto [count, strap] : sizes) list.push_back(count), list.push_back(strap);
    list.push_back(0), list.push_back(0xFF);
    list.insert(list.end(), timing.begin(), timing.end());
    std::uint16_t at = img.place(list);
    img.put16(hdr + rom::kHdrMemoryList, std::uint16_t(at + 3));
  }
  // The memory configuration record doubles as the objects' flag record.
  if (!recipe.memory_config.empty())
    img.put16(hdr + rom::kHdrMemoryConfig, img.place(recipe.memory_config));
  else
    img.put16(hdr + rom::kHdrFlagRecord, img.place({0, recipe.rom_flags}));
  if (!recipe.reserved_regions.empty()) {
    std::vector<std::uint8_t> regions;
    for (auto [distance, size] : recipe.reserved_regions)
      regions.insert(regions.end(), {std::uint8_t(distance), std::uint8_t(distance >> 8), std::uint8_t(size),
                                     std::uint8_t(size >> 8)});
    regions.insert(regions.end(), {0, 0, 0, 0});
    img.put16(hdr + rom::kHdrReservedRegions, img.place(regions));
  }
  optional(rom::kHdrSecondApertureTable, 1, init.second_aperture_table);
  optional(rom::kHdrExtendedBlocks, 1, init.extended_blocks);
  optional(rom::kHdrExtendedTable, 1, init.extended_table);
  if (!recipe.panel_edid.empty()) {
    auto e = recipe.panel_edid;
    e.resize(256, 0);
    img.put16(hdr + rom::kHdrEdid, img.place(e));
  }
  table(rom::kHdrConnectors, 1, ConnectorTable(chip));
  table(rom::kHdrI2c, 1, std::vector<std::uint8_t>{0, 0, 0});
  ObjectTables(img, hdr, chip, recipe);

  std::vector<std::uint8_t> out;
  Finish(img, &out);
  return out;
}

// The data tables the controller and display objects read on a command-table ROM, at the indexes their
// ids map to (bodies are from table offset 4 on).
void ObjectDataTables(const ChipPreset& chip, const RomRecipe& recipe, std::map<int, std::vector<std::uint8_t>>* data) {
  auto& d = *data;
  d[rom::kDataBiosInfo] = CommonTable(1, 1, {'Z', 'E', 'L', 1, 0, 0, 0, 0});
  auto bios = Bytes(16);
  bios[8 - 4] = 0x01;  // a ROM video service (bits 0-4)
  d[rom::kDataBiosData] = CommonTable(1, 1, bios);

  // Devices: the presence bits at +4 and a connector byte per device index at +6 + 2 x index (its high
  // nibble the connector kind: 1 VGA, 2 DVI-I, 3 DVI-D, 14 panel).
  struct Device {
    std::uint32_t output;
    unsigned index;
    std::uint8_t connector;
  };
  constexpr Device devices[] = {{kRomCrt, 0, 0x11},  {kRomLcd, 1, 0xE4},  {kRomTv, 2, 0x05}, {kRomDfp, 3, 0x22},
                                {kRomCrt2, 4, 0x23}, {kRomDfpx, 7, 0x36}, {kRomCv, 8, 0x07}};
  auto dev = Bytes(20);
  std::uint16_t bits = 0;
  for (const Device& v : devices) {
    if (!(chip.outputs & v.output)) continue;
    bits |= std::uint16_t(1u << v.index);
    dev[2 + 2 * v.index] = v.connector;
  }
  Put16(dev, 0, bits);
  d[rom::kDataDevices] = CommonTable(1, 1, dev);

  // Lines: 27-byte records {register, -, bit, ..., key at +14}: the DDC lines of the connectors and the
  // voltage GPIO of the power states (key 0x40).
  std::vector<std::uint8_t> lines;
  // The LCD's line (its connector's key) is the pad pair from bit 0 of the pad registers 106-109.
  std::vector<std::array<std::uint8_t, 3>> records = {{26, 0, 0x11}, {25, 0, 0x22}, {24, 0, 0x36}, {102, 3, 0x40}};
  if (chip.outputs & kRomLcd) records.push_back({106, 0, 0xE4});
  // The component output leaves through the VGA connector (its adapter box plugs in there), so its
  // connector's key names the VGA connector's DDC wires.
  if (chip.outputs & kRomCv) records.push_back({26, 0, 0x07});
  for (auto [reg, bit, key] : records) {
    auto r = Bytes(27);
    r[0] = reg, r[2] = bit, r[14] = key;
    lines.insert(lines.end(), r.begin(), r.end());
  }
  d[rom::kDataLines] = CommonTable(1, 1, lines);

  if (chip.outputs & kRomLcd) {
    // LCD (44 bytes, version 1.1): a detailed timing (1024x768 at 60 Hz unless the recipe carries the
    // panel's EDID), panel size, refresh word.
    auto lcd = Bytes(40);
    // The detailed timing: 1024 + 320 by 768 + 38, syncs 24/136 and 3/6.
    Put16(lcd, 0, 6500);
    lcd[3] = 0x40, lcd[4] = 0x41, lcd[6] = 0x26, lcd[7] = 0x30, lcd[8] = 24, lcd[9] = 136, lcd[10] = 0x36;
    Put16(lcd, 32 - 4, 1024), Put16(lcd, 34 - 4, 768);
    // A board with its panel attached describes that panel: the first detailed timing of the panel's EDID
    // (the same 18-byte layout) and its size.
    const auto& e = recipe.panel_edid;
    if (e.size() >= 72 && (e[54] | e[55])) {
      std::copy(e.begin() + 54, e.begin() + 72, lcd.begin());
      Put16(lcd, 32 - 4, std::uint16_t(e[56] | (e[58] & 0xF0) << 4));
      Put16(lcd, 34 - 4, std::uint16_t(e[59] | (e[61] & 0xF0) << 4));
    }
    Put16(lcd, 38 - 4, recipe.lcd_refresh_word);
    lcd[43 - 4] = 1;           // the table-19 record of key 1
    // The panel's other sizes, after the fixed part: {1, width, height} entries and 0xFF, at the table
    // offset the word at +40 gives.
    const std::uint16_t pw = std::uint16_t(lcd[28] | lcd[29] << 8), ph = std::uint16_t(lcd[30] | lcd[31] << 8);
    Put16(lcd, 40 - 4, std::uint16_t(4 + lcd.size()));
    for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{1024, 768}, {800, 600}, {640, 480}}) {
      if (w >= pw || h >= ph) continue;
      lcd.push_back(1);
      lcd.push_back(std::uint8_t(w)), lcd.push_back(std::uint8_t(w >> 8));
      lcd.push_back(std::uint8_t(h)), lcd.push_back(std::uint8_t(h >> 8));
    }
    lcd.push_back(0xFF);
    d[rom::kDataLcd] = CommonTable(1, 1, lcd);
  }
  if (chip.outputs & kRomDfp) {
    auto t = Bytes(26);
    Put16(t, 0, 16500);  // the transmitter's maximum clock: one link's
    Put16(t, 2, 15000), t[4] = 0x0A, t[5] = 0x03, t[6] = 0x2, t[7] = 0x1;
    Put16(t, 8, 0xFFFF), t[10] = 0x0B, t[11] = 0x03, t[12] = 0x2, t[13] = 0x1;
    d[rom::kDataTmds] = CommonTable(1, 1, t);
  }
  if (chip.outputs & kRomDfpx) {
    auto t = Bytes(8);
    Put16(t, 0, 16500);                           // one link's maximum clock
    t[2] = recipe.dfpx_dual_link ? 0x1 : 0x0;     // both links
    t[8 - 4] = rom::kExtTransmitterAddress, t[9 - 4] = rom::kExtTransmitterBus;  // for command table 8
    d[rom::kDataExtTmds] = CommonTable(1, 1, t);
  }
  // Power states (data table 14): thermal type +4, control byte +6, count +9, 21-byte states from +10
  // {flag word (0x8000 default), engine clock +12 and memory clock +14 in 100 kHz, voltage GPIO id +16}.
  {
    auto p = Bytes(6 + 2 * 21);
    p[4 - 4] = 1, p[6 - 4] = 1, p[9 - 4] = 2;
    auto state = [&](unsigned i, std::uint32_t flags, std::uint32_t engine, std::uint32_t memory) {
      const std::size_t at = 10 - 4 + 21 * i;
      Put32(p, at, flags);
      Put16(p, at + 12, std::uint16_t(engine / 10)), Put16(p, at + 14, std::uint16_t(memory / 10));
      p[at + 16] = 0x40;
    };
    state(0, 0x8000, chip.engine_clock, chip.memory_clock);
    state(1, 0x1, chip.engine_clock / 2, chip.memory_clock / 2);
    d[rom::kDataPower] = CommonTable(1, 1, p);
  }
  if (chip.outputs & kRomTv) {
    auto tv = Bytes(rom::kTvStandardsSize - 4);
    tv[0] = tv[1] = 0x05;
    d[rom::kDataTvStandards] = CommonTable(1, 1, tv);
  }
  auto t13 = Bytes(29);
  t13[0] = 1;
  d[rom::kDataTable13] = CommonTable(1, 1, t13);
  d[rom::kDataTable16] = CommonTable(1, 1, {0x01});
  auto video = Bytes(152);
  Put16(video, 10 - 4, 108);  // the CV's DAC entry: a GPIO line of the pad registers, as the legacy record's
  video[12 - 4] = 0x05, video[13 - 4] = 0x01;
  d[rom::kDataVideoOut] = CommonTable(1, 1, video);
  // Table 19: three 6-byte records, each keyed by its byte +5.
  auto t19 = Bytes(24);
  for (std::uint8_t i = 0; i < 3; ++i) {
    Put16(t19, 6 * i, std::uint16_t(0x100 * (i + 1)));
    t19[6 * i + 5] = std::uint8_t(i + 1);
  }
  d[rom::kDataTable19] = CommonTable(1, 1, t19);
}

// Command table 8: the external port's transmitter, set up at each mode set. Parameters: byte 0 bit 0 on,
// byte 1 bit 0 dual link, bit 1 24-bit data. One write cycle of I2C engine 184 sends {the transmitter's
// address and bus from data table 20, its control register, the control byte}; the table waits for the
// cycle at most 5 ms.
constexpr char kExtTransmitterSetup[] = R"(
  clear work:0
  move work:0.b0, param:0.b8
  and work:0, imm:0x3
  shl work:0, imm:1
  test param:0.b0, imm:0x1.b0
  jump_equal control
  or work:0, imm:0x1
control:
  set_data 20
  clear work:1
  move work:1.b0, data:8.b0
  clear work:2
  move work:2.b0, data:9.b0
  and work:2, imm:0x3
  shl work:2, imm:3
  or work:2, imm:0x04C81300   ; prescale 4, divider 200 (100 kHz), start, stop, go
  move reg:184, imm:0x7       ; the last cycle's status cleared
  move reg:185, imm:0x12      ; an address byte and two data bytes
  move reg:186, work:1
  move reg:186, imm:0x8
  move reg:186, work:0
  move reg:184, work:2
  move work:3, imm:100
wait:
  delay_us 50
  test reg:184, imm:0x1000
  jump_equal done
  sub work:3, imm:1
  compare work:3, imm:0
  jump_not_equal wait
done:
  set_data 0
  end
)";

// The controllers' routines the command-table controller object runs at each mode set (the board's own
// firmware programs the controller there). 35 switches a controller on or off {b0 controller, b8 on};
// 39 sets its timing {totals, displays, sync starts and widths in pixels and lines, then the flags word
// (bit 1 horizontal, bit 2 vertical sync negative) and b16 the controller}; 40 its borders {right, left in
// pixels; bottom, top in lines; b0 of the third dword the controller}; 42 routes an output to it {b0
// controller, b8 the output's device index: 0 CRT, 3 flat panel}; 12 sets its pixel clock {b0 1 for
// controller 0, b8 post divider, w16 clock in 10 kHz; reference and feedback divider; fraction}: clock 0
// stops the PLL, dividers of 0 are worked out from the clock and the board's reference.
std::string ControllerTimingTable() {
  auto block = [](unsigned base, const char* tag) {
    const std::string t = tag;
    auto reg = [&](unsigned k) { return "reg:" + std::to_string(base + k); };
    return "clear work:0\nmove work:0.w0, param:0.w0\nshr work:0, imm:3\nsub work:0, imm:1\n"
           "clear work:1\nmove work:1.w0, param:0.w16\nshr work:1, imm:3\nsub work:1, imm:1\nshl work:1, imm:16\n"
           "or work:0, work:1\nmove " + reg(0) + ", work:0\n"
           // horizontal sync: start in pixels, width in characters, polarity bit 23
           "clear work:0\nmove work:0.w0, param:1.w0\nclear work:1\nmove work:1.w0, param:1.w16\nshr work:1, imm:3\n"
           "shl work:1, imm:16\nor work:0, work:1\nclear work:2\nmove work:2.w0, param:4.w0\ntest work:2, imm:0x2\n"
           "jump_equal hpos" + t + "\nor work:0, imm:0x800000\nhpos" + t + ":\nmove " + reg(1) + ", work:0\n"
           // vertical totals
           "clear work:0\nmove work:0.w0, param:2.w0\nsub work:0, imm:1\nclear work:1\nmove work:1.w0, param:2.w16\n"
           "sub work:1, imm:1\nshl work:1, imm:16\nor work:0, work:1\nmove " + reg(2) + ", work:0\n"
           // vertical sync: start - 1, width, polarity bit 23
           "clear work:0\nmove work:0.w0, param:3.w0\nsub work:0, imm:1\nclear work:1\nmove work:1.w0, param:3.w16\n"
           "shl work:1, imm:16\nor work:0, work:1\ntest work:2, imm:0x4\njump_equal vpos" + t +
           "\nor work:0, imm:0x800000\nvpos" + t + ":\nmove " + reg(3) + ", work:0\nend\n";
  };
  return "compare param:4.b16, imm:1.b0\njump_equal second\n" + block(128, "0") + "second:\n" + block(192, "1");
}

std::string PixelClockTable(std::uint32_t reference) {
  // Controller 0: control PLL 2, reference divider and latch PLL 3, feedback and post code PLL 7, fraction
  // PLL 4, select PLL 8 (and register 2 bits 8-9); controller 1: 42, 43, 44, 45.
  auto block = [reference](unsigned control, unsigned ref, unsigned fb, unsigned select, const char* tag) {
    const std::string t = tag;
    auto pll = [](unsigned k) { return "pll:" + std::to_string(k); };
    std::string s = "compare work:0, imm:0\njump_equal stop" + t + "\n"
                    "clear work:1\nmove work:1.w0, param:1.w0\nclear work:2\nmove work:2.w0, param:1.w16\n"
                    "clear work:3\nmove work:3.b0, param:0.b8\ncompare work:1, imm:0\njump_not_equal code" + t + "\n"
                    "move work:1, imm:60\nmove work:3, imm:1\ncompare work:0, imm:20000\njump_above_equal fb" + t + "\n"
                    "move work:3, imm:2\ncompare work:0, imm:10000\njump_above_equal fb" + t + "\n"
                    "move work:3, imm:4\ncompare work:0, imm:5000\njump_above_equal fb" + t + "\n"
                    "move work:3, imm:8\nfb" + t + ":\nmul work:0, work:3\nmove work:2, work:64\nmul work:2, work:1\n"
                    "move work:2, work:64\nadd work:2, imm:" + std::to_string(reference / 2) + "\n"
                    "div work:2, imm:" + std::to_string(reference) + "\nmove work:2, work:64\n"
                    // the post divider's code: 1 0, 2 1, 4 2, 8 3, 3 4, 16 5, 6 6, 12 7
                    "code" + t + ":\nswitch work:3.b0 {1: c0" + t + ", 2: c1" + t + ", 4: c2" + t + ", 8: c3" + t +
                    ", 3: c4" + t + ", 16: c5" + t + ", 6: c6" + t + ", 12: c7" + t + "}\nend\n";
    for (unsigned c = 0; c < 8; ++c)
      s += "c" + std::to_string(c) + t + ":\nor work:2, imm:" + std::to_string(c << 16) + "\njump set" + t + "\n";
    s += "set" + t + ":\nand work:2, imm:0x70FFF\n";
    if (control == 2) s += "or reg:2, imm:0x300\nand pll:4, imm:0xFF7FFFFF\n";
    s += "and " + pll(control) + ", imm:0xFFFFFFFC\nmove " + pll(fb) + ", work:2\nand work:1, imm:0x3FF\n"
         "or work:1, imm:0x8000\nmove " + pll(ref) + ", work:1\ndelay_us 5\nor " + pll(select) + ", imm:3\nend\n"
         "stop" + t + ":\nor " + pll(control) + ", imm:3\nend\n";
    return s;
  };
  return "clear work:0\nmove work:0.w0, param:0.w16\ncompare param:0.b0, imm:1.b0\njump_equal first\n" +
         block(42, 43, 44, 45, "1") + "first:\n" + block(2, 3, 7, 8, "0");
}

constexpr char kEnableCrtc[] = R"(
  compare param:0.b0, imm:1.b0
  jump_equal second
  compare param:0.b8, imm:1.b0
  jump_equal on0
  and reg:20, imm:0xFDFFFFFF
  end
on0:
  or reg:20, imm:0x2000000
  end
second:
  compare param:0.b8, imm:1.b0
  jump_equal on1
  and reg:254, imm:0xFDFFFFFF
  end
on1:
  or reg:254, imm:0x2000000
  end
)";

constexpr char kOverscan[] = R"(
  clear work:0
  move work:0.w0, param:0.w16
  shr work:0, imm:3
  shl work:0, imm:16
  clear work:1
  move work:1.w0, param:0.w0
  shr work:1, imm:3
  or work:0, work:1
  clear work:2
  move work:2.w0, param:1.w16
  shl work:2, imm:16
  clear work:3
  move work:3.w0, param:1.w0
  or work:2, work:3
  compare param:2.b0, imm:1.b0
  jump_equal second
  move reg:141, work:0
  move reg:142, work:2
  end
second:
  move reg:205, work:0
  move reg:206, work:2
  end
)";

constexpr char kSelectSource[] = R"(
  compare param:0.b8, imm:0.b0
  jump_equal crt
  compare param:0.b8, imm:3.b0
  jump_equal dfp
  end
crt:
  compare param:0.b0, imm:1.b0
  jump_equal crt1
  and reg:31, imm:0xFFFFFFFE
  end
crt1:
  or reg:31, imm:0x1
  end
dfp:
  compare param:0.b0, imm:1.b0
  jump_equal dfp1
  and reg:161, imm:0xFFFFD3FF
  end
dfp1:
  or reg:161, imm:0x2000
  end
)";

std::vector<std::uint8_t> BuildCommandTableRom(const ChipPreset& chip, const RomRecipe& recipe) {
  RomImage img;
  CommonStrings(img, recipe);
  std::string id = recipe.id_string.substr(0, 43);
  img.put_text(rom::kIdString, id);
  img.put8(rom::kIdString + id.size(), 0);
  img.set_cursor(std::max<std::size_t>(rom::kHeaderAt, rom::kIdString + id.size() + 1));
  std::uint16_t hdr = img.place(Bytes(rom::kCtHdrSize), 16);
  img.put16(rom::kHeaderPointer, hdr);
  img.put16(hdr, std::uint16_t(rom::kCtHdrSize));
  img.put8(hdr + 2, 1);
  img.put8(hdr + 3, 1);
  img.put_text(hdr + 4, "VELD");
  img.place(Text("BK-ZEL VER " + recipe.version));
  if (recipe.with_part_number) img.place(Text("P/N " + recipe.part_number));
  if (recipe.with_company) img.place(Text(recipe.company + recipe.id_string));
  if (recipe.with_oem_version) img.place(Text(recipe.oem_version));

  std::uint16_t mcmd = img.place(CommonTable(1, 1, Bytes(2 * rom::kMasterCommandEntries)));
  std::uint16_t mdata = img.place(CommonTable(1, 1, Bytes(2 * rom::kMasterDataEntries)));
  img.put16(hdr + rom::kCtMasterCommand, mcmd);
  img.put16(hdr + rom::kCtMasterData, mdata);

  std::map<int, std::vector<std::uint8_t>> data;
  auto fw = Bytes(rom::kFirmwareInfoSize - 4);  // offsets below are from the table start (body + 4)
  Put32(fw, 4 - 4, recipe.firmware_revision);
  Put32(fw, 8 - 4, chip.engine_clock);
  Put32(fw, 12 - 4, chip.memory_clock);
  Put32(fw, 20 - 4, chip.memory_clock);  // where the multimedia library reads the memory clock
  Put32(fw, 24 - 4, 40000);
  Put32(fw, 28 - 4, 20000);
  Put32(fw, 32 - 4, 2000);
  // The objects' limit fields: +64 the pixel PLL's largest output, then +70 to +78.
  Put32(fw, 64 - 4, 40000);
  Put16(fw, 70 - 4, 40000), Put16(fw, 74 - 4, 40000), Put16(fw, 76 - 4, 2000), Put16(fw, 78 - 4, 40000);
  // Bit 1: two controllers (the objects); bit 2: a second controller (extended desktop, the library).
  Put16(fw, 80 - 4, chip.controllers > 1 ? 0x6 : 0x0);
  Put16(fw, 82 - 4, std::uint16_t(chip.reference_clock));
  data[rom::kDataFirmwareInfo] = CommonTable(1, 4, fw);
  data[rom::kDataClock] = CommonTable(1, 1, Bytes(4));  // the clock word at +4 is 0
  data[rom::kDataFbReserved] = CommonTable(1, 2, {});
  ObjectDataTables(chip, recipe, &data);
  // The multimedia library's tables at master data entries 1 and 2 when the recipe gives them:
  // {u16 length with the 8-byte header, revision, 0, signature, data}. They take the places of the
  // objects' BIOS information and BIOS data tables.
  auto library_table = [](const char* signature, std::uint8_t revision, const std::vector<std::uint8_t>& body) {
    if (body.size() > 32) throw std::length_error("multimedia library table longer than 32 bytes");
    std::vector<std::uint8_t> t{std::uint8_t(8 + body.size()), 0, revision, 0};
    for (int i = 0; i < 4; ++i) t.push_back(std::uint8_t(signature[i]));
    for (std::uint8_t b : body) t.push_back(b);
    return t;
  };
  if (!recipe.hardware_table.empty())
    data[rom::kDataBiosInfo] = library_table("$ZEL", recipe.hardware_table_revision, recipe.hardware_table);
  if (!recipe.multimedia_table.empty())
    data[rom::kDataBiosData] = library_table("$MMT", recipe.multimedia_table_revision, recipe.multimedia_table);
  for (const auto& [index, table] : recipe.data_tables) {
    if (index < 0 || index >= int(rom::kMasterDataEntries))
      throw std::out_of_range("data table index " + std::to_string(index) + " is outside 0-20");
    data[index] = table;
  }
  for (const auto& [index, table] : data)
    if (!table.empty()) img.put16(mdata + 4 + 2 * std::size_t(index), img.place(table));

  std::map<int, std::vector<std::uint8_t>> tables = recipe.command_tables;
  // The post sets the memory controller up for what the board carries, as the chip holds it from power-on:
  // the memory size register in the chip's own encoding and the channel layout with its straps (a post
  // after the driver chose fewer channels gives the board's layout back).
  std::string post = "; post: {engine clock, memory clock}\n";
  if (recipe.memory_mb) {
    const std::uint64_t bytes = std::uint64_t(recipe.memory_mb) << 20;
    post += "move reg:62, imm:" + std::to_string(MemSizeRegister(chip, bytes)) + "\n";
    post += "move reg:80, imm:" + std::to_string(MemoryConfigAtPowerOn(chip, bytes)) + "\n";
  }
  // A board with an external flat-panel port enables the port's pads (162 bit 0x400000).
  if (chip.outputs & kRomDfpx) post += "or reg:162, imm:0x400000\n";
  tables.try_emplace(0, AssembleCommandTable(post + "end\n", 0, 8));
  tables.try_emplace(57, AssembleCommandTable("end\n"));
  // The bus-mode strap, sensed as the register path does (register 102 bit 8 set, 104 bit 8 clear):
  // byte 0 of the parameters is register 105 bit 8, 0 when the board carries the strap.
  tables.try_emplace(58, AssembleCommandTable("or reg:102, imm:0x100\nand reg:104, imm:0xFFFFFEFF\n"
                                              "move param:0, reg:105\nshr param:0, imm:8\nand param:0, imm:1\nend\n",
                                              0, 4));
  // The default clocks the objects ask for (47 memory, 48 engine), and a table of the revision the
  // objects record for family 60 (36).
  tables.try_emplace(47,
                     AssembleCommandTable("move param:0, imm:" + std::to_string(chip.memory_clock) + "\nend\n", 0, 12));
  tables.try_emplace(48,
                     AssembleCommandTable("move param:0, imm:" + std::to_string(chip.engine_clock) + "\nend\n", 0, 12));
  tables.try_emplace(36, AssembleCommandTable("end\n"));
  // The outputs' switches the display objects run: byte 2 of the DAC set-up and byte 0 of the output
  // control say on (1) or off. Primary DAC: its macro (833) and the DAC and sync disables (22, 21);
  // second DAC: the TV DAC's power (547), its selection (31) and output switch (254); internal flat
  // panel: the transmitter (161). The encoder set-up (30) changes nothing the monitor sees.
  auto on_off = [](const char* test, const std::string& off, const std::string& on) {
    return AssembleCommandTable(std::string("compare ") + test + ", imm:1.b0\njump_equal on\n" + off +
                                    "end\non:\n" + on + "end\n",
                                0, 4);
  };
  tables.try_emplace(24, on_off("param:0.b16", "or reg:833, imm:0x70000\n", "and reg:833, imm:0xFFF8FFFF\n"));
  tables.try_emplace(68, on_off("param:0.b0", "or reg:22, imm:0x8000\nor reg:21, imm:0x800\n",
                                "and reg:22, imm:0xFFFF7FFF\nand reg:21, imm:0xFFFFF0FF\n"));
  tables.try_emplace(25, on_off("param:0.b16", "or reg:547, imm:0x0F000040\n", "and reg:547, imm:0xF0FFFFBF\n"));
  tables.try_emplace(69, on_off("param:0.b0", "or reg:254, imm:0x10\nand reg:31, imm:0xFFFFFFFD\n",
                                "or reg:31, imm:0x2\nand reg:254, imm:0xFFFFFFEF\n"));
  tables.try_emplace(66, on_off("param:0.b0", "and reg:161, imm:0xFFFFFFFB\n", "or reg:161, imm:0x4\n"));
  tables.try_emplace(30, AssembleCommandTable("end\n", 0, 4));
  tables.try_emplace(35, AssembleCommandTable(kEnableCrtc, 0, 4));
  tables.try_emplace(39, AssembleCommandTable(ControllerTimingTable(), 3, 20));
  tables.try_emplace(40, AssembleCommandTable(kOverscan, 4, 12));
  tables.try_emplace(42, AssembleCommandTable(kSelectSource, 0, 4));
  tables.try_emplace(12, AssembleCommandTable(PixelClockTable(chip.reference_clock), 4, 16));
  // The external flat-panel port: 26 switches it (byte 0 on or off); 8 sets its transmitter up.
  tables.try_emplace(26, on_off("param:0.b0", "and reg:162, imm:0xFFFFFFFB\n", "or reg:162, imm:0x0A000004\n"));
  tables.try_emplace(8, AssembleCommandTable(kExtTransmitterSetup, 4, 12));
  for (const auto& [index, code] : tables) {
    if (index < 0 || index >= int(rom::kMasterCommandEntries))
      throw std::out_of_range("command table index " + std::to_string(index) + " is outside 0-69");
    img.put16(mcmd + 4 + 2 * std::size_t(index), img.place(code));
  }
  std::vector<std::uint8_t> out;
  Finish(img, &out);
  return out;
}

}  // namespace

namespace rom::init {
namespace {
Bytes Word(std::uint32_t w) { return {std::uint8_t(w), std::uint8_t(w >> 8)}; }
Bytes Dword(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
std::uint32_t Reg(std::uint32_t index) {
  if (index > 0x7FF) throw std::out_of_range("init-table register index above 0x7FF");
  return index << 2;
}
}  // namespace
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Write(std::uint32_t index, std::uint32_t value) { return Cat({Word(Reg(index)), Dword(value)}); }
Bytes Modify(std::uint32_t index, std::uint32_t a, std::uint32_t o) {
  return Cat({Word(0x4000 | Reg(index)), Dword(a), Dword(o)});
}
Bytes Delay(std::uint16_t us) { return Cat({Word(0x8000), Word(us)}); }
Bytes Wait(std::uint32_t index) { return Cat({Word(0xA000 | Reg(index)), Word(0)}); }
Bytes End() { return Word(0); }
Bytes PllWrite(std::uint8_t index, std::uint32_t value) {
  if (index == 0 || index > 0x3F) throw std::out_of_range("PLL write index outside 1-63");
  return Cat({Bytes{index}, Dword(value)});
}
Bytes PllByte(std::uint8_t index, std::uint8_t byte, std::uint8_t mask, std::uint8_t value) {
  return {std::uint8_t(0x40 | (index & 0x3F)), byte, mask, value};
}
Bytes PllOp(std::uint8_t op) { return {op}; }
Bytes ExtWrite(std::uint32_t index, std::uint32_t value) { return Cat({Word(Reg(index)), Dword(value)}); }
Bytes ExtModify(std::uint32_t index, std::uint32_t a, std::uint32_t o) {
  return Cat({Word(0x4000 | Reg(index)), Dword(a), Dword(o)});
}
Bytes ExtDelay(std::uint16_t us) { return Cat({Word(0x8000), Word(us)}); }
Bytes ExtPllModify(std::uint8_t pll, std::uint32_t a, std::uint32_t o) {
  return Cat({Word(0xA000 | (pll & 0x3F)), Dword(a), Dword(o)});
}
Bytes ExtI2c(std::uint8_t first, std::uint8_t second) { return {first, 0xC0, second}; }
Bytes ExtEnd() { return Word(0xFFFF); }
Bytes Aperture2Write(std::uint32_t index, std::uint32_t value) { return Cat({Word(Reg(index)), Dword(value)}); }
Bytes Aperture2Modify(std::uint32_t index, std::uint32_t a, std::uint32_t o) {
  return Cat({Word(0x4000 | Reg(index)), Dword(a), Dword(o)});
}
}  // namespace rom::init

std::uint8_t RomChecksum(const std::vector<std::uint8_t>& image) {
  unsigned sum = 0;
  for (auto b : image) sum += b;
  return std::uint8_t(sum);
}

std::vector<std::uint8_t> BuildRom(const ChipPreset& chip, const RomRecipe& recipe) {
  return recipe.kind == RomKind::Legacy ? BuildLegacy(chip, recipe) : BuildCommandTableRom(chip, recipe);
}

std::vector<std::uint8_t> DefaultVideoOut() {
  std::vector<std::uint8_t> v(rom::kVideoOutSize, 0);
  v[0] = 2;                          // revision: the aspect bits apply
  v[2] = 0x3;                        // output properties 0x10 and 0x20; the format bytes are valid
  Put16(v, 6, 108), v[8] = 0x40;     // DAC entry on a GPIO line: present
  v[9] = 0x80;                       // 480i: all lines low
  v[10] = 0x80 | 0x02;               // 480p: progressive
  v[11] = 0x80 | 0x04 | 0x02 | 0x08; // 720p: 720 lines, progressive, 16:9
  v[12] = 0x80 | 0x01 | 0x08;        // 1080i: 1080 lines, 16:9
  v[13] = 0x80 | 0x01;               // aspect value 1: fourth line high (16:9); 2 and 3: both low (4:3)
  v[14] = 5;
  for (std::uint8_t k = 0; k < 5; ++k) Put16(v, 15 + 3 * k, 108), v[17 + 3 * k] = std::uint8_t(24 + k);
  return v;
}

std::vector<std::uint8_t> DefaultTvTable() {
  std::vector<std::uint8_t> t(19, 0);
  t[1] = 'T', t[2] = 'V', t[3] = 2;
  t[4] = std::uint8_t(t.size());
  t[9] = 3 << 2;
  t[10] = 0x02, t[11] = 0x01;
  t[13] = 0x21, t[14] = 0x12;
  return t;
}

RomPanel DefaultRomPanel(const std::vector<std::uint8_t>& edid) {
  // The panel's timing: the identification's first detailed timing, else 1024x768 at 60 Hz.
  std::uint32_t clock = 6500, ha = 1024, hb = 320, va = 768, vb = 38, ho = 24, hw = 136, vo = 3, vw = 6;
  if (edid.size() >= 72 && (edid[54] | edid[55])) {
    const std::uint8_t* d = edid.data() + 54;
    clock = d[0] | d[1] << 8;
    ha = d[2] | (d[4] & 0xF0) << 4, hb = d[3] | (d[4] & 0x0F) << 8;
    va = d[5] | (d[7] & 0xF0) << 4, vb = d[6] | (d[7] & 0x0F) << 8;
    ho = d[8] | (d[11] & 0xC0) << 2, hw = d[9] | (d[11] & 0x30) << 4;
    vo = (d[10] >> 4) | (d[11] & 0x0C) << 2, vw = (d[10] & 0x0F) | (d[11] & 0x03) << 4;
  }
  RomPanel panel;
  panel.width = std::uint16_t(ha), panel.height = std::uint16_t(va);
  // Each mode runs on the panel's totals and clock, centred between borders (the syncs keep their place
  // on the panel's line and frame): the mode record's
  // register image from +9: clock, then the horizontal words in characters (total and display less one,
  // with the left and right borders in their top bits; sync start, sync width), the vertical ones in lines
  // less one (top and bottom borders: five bits in the total and display words, four more at +25 and the
  // tenth at +11; the sync width in the top five bits of its start).
  const std::uint32_t chars = (ha + hb) / 8, start = (ha + ho + 7) / 8, width = std::max<std::uint32_t>(1, (hw + 7) / 8);
  const std::uint16_t vsync = std::uint16_t((va + vo - 1) | std::min<std::uint32_t>(vw, 31) << 11);
  auto image = [&](std::uint32_t w, std::uint32_t h) {
    const std::uint32_t left = (ha - w) / 16, right = (ha - w) / 8 - left, top = (va - h) / 2, bottom = va - h - top;
    auto border = [](std::uint32_t c) { return std::uint16_t((c & 0x3F) << 10 | (c & 0x40) << 3); };
    std::vector<std::uint8_t> r(17, 0);
    Put16(r, 0, std::uint16_t(clock));
    r[2] = std::uint8_t((top >> 9 & 1) << 4 | (bottom >> 9 & 1) << 5);
    Put16(r, 3, std::uint16_t((chars - 1) | border(left))), Put16(r, 5, std::uint16_t((w / 8 - 1) | border(right)));
    Put16(r, 7, std::uint16_t(start - left)), r[9] = std::uint8_t(width & 0x3F);
    Put16(r, 10, std::uint16_t((va + vb - 1) | (top & 0x1F) << 11));
    Put16(r, 12, std::uint16_t((h - 1) | (bottom & 0x1F) << 11)), Put16(r, 14, std::uint16_t(vsync - top));
    r[16] = std::uint8_t((top >> 5 & 0xF) | (bottom >> 5 & 0xF) << 4);
    return r;
  };
  panel.modes.push_back({panel.width, panel.height, 0x2, {}, {}, image(ha, va)});
  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{1280, 1024}, {1024, 768}, {800, 600}, {640, 480}})
    if (w < ha && h < va) panel.modes.push_back({w, h, 0x2, {}, {}, image(w, h)});
  return panel;
}

}  // namespace sim::hw

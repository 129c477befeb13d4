/*
 * Turns the JSON text of a rig into an hw::RigDesc, checks it, and writes it back as JSON or as
 * readable text. LoadRig reads a file of limited size and calls ParseRig, which runs the text
 * through ParseJson, reads the fields with Obj and the Parse helpers, and ends with ValidateRig.
 * ValidateRig looks at the description alone, so one built in code can go through the same checks.
 * A refused field throws RigError with a message that starts with the field's path, such as
 * boards[0].bus. RigToJson writes the form that ParseRig reads and leaves out many fields that
 * hold their defaults.
 */
#include "machine/rig.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "hw/ddc.h"
#include "hw/edid.h"
#include "hw/pc.h"
#include "hw/presets.h"
#include "nt/physmem.h"
#include "nt/physmem_ranges.h"

namespace sim::machine {

using hw::RigDesc;
using nlohmann::json;

namespace {

// Callers rely on this not returning: after a failed lookup they go on to use the pointer or
// optional without a second test. An empty path, as for a fault of the whole rig, gives the
// message alone.
[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw RigError(path.empty() ? what : path + ": " + what);
}

// digits is a minimum width, filled with zeros: Hex(5) is "0x0005" and Hex(0x8C, 2) is "0x8C". A
// wider value is not cut; the longest result, "0x" and eight digits, fits the buffer.
std::string Hex(unsigned v, int digits = 4) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*X", digits, v);
  return b;
}

// The one bound of a whole-number field: the reader refuses a value outside it, and so does the check of a
// description built in code.
struct Bound {
  // Both ends belong to the range.
  std::uint64_t min = 0, max = 0;
  // The conversion is implicit on purpose of use: calls such as uint("agp_rate", 0, 8) pass a bare
  // number as the bound.
  constexpr Bound(std::uint64_t largest) : max(largest) {}  // NOLINT: a plain largest value reads as {0, it}
  constexpr Bound(std::uint64_t smallest, std::uint64_t largest) : min(smallest), max(largest) {}
};

// ReadUint ends with this check, and ValidateRig applies it to the finished fields, so text and
// code meet the same limits and the same wording.
void CheckBound(const std::string& path, std::uint64_t value, Bound bound) {
  if (value > bound.max)
    Fail(path, std::to_string(value) + " is above the largest allowed value " + std::to_string(bound.max));
  if (value < bound.min)
    Fail(path, std::to_string(value) + " is below the smallest allowed value " + std::to_string(bound.min));
}

constexpr Bound kProcessors{1, 32}, kServicePack{3}, kRamBelow4g{16, 3072}, kRamAbove4g{65536};
// The aperture is in MB. The AGP capability takes 12 bytes, so 0xF4 is the last offset at which it
// still ends inside the 256 bytes of configuration space: 0xF4 + 11 = 0xFF.
constexpr Bound kAgpVersion{2, 3}, kAgpAperture{4, 2048}, kAgpCapOffset{0x40, 0xF4};
// An EDID gives the screen size in whole centimetres, one byte for each direction, hence 255 x 10
// = 2550 mm. Bus numbers are 0 and 1, and a PCI device number has five bits.
constexpr Bound kBus{1}, kDevice{31}, kSizeMm{2550}, kDdcStretchUs{100'000}, kVipNumber{3}, kGrid{1, 64};
// Signed, unlike the bounds above, because an array's overlap may be negative.
constexpr long long kMaxOverlap = 4096;
// A monitor's mode: 320x200 to 4096x4096 at 24 to 200 Hz.
constexpr Bound kModeWidth{320, 4096}, kModeHeight{200, 4096}, kModeRefresh{24, 200};
// The arguments have 64 bits so that ParseMode can test the numbers it scanned before it narrows
// them.
bool ModeInBounds(std::uint64_t w, std::uint64_t h, std::uint64_t r) {
  return w >= kModeWidth.min && w <= kModeWidth.max && h >= kModeHeight.min && h <= kModeHeight.max &&
         r >= kModeRefresh.min && r <= kModeRefresh.max;
}
// Quoted in the messages of ParseMode and CheckMode. The text does not follow from the three
// bounds above, so a change there has to be repeated here.
const std::string kModeBounds = "320x200..4096x4096 at 24..200 Hz";
constexpr Bound kByte{0xFF}, kWord{0xFFFF}, kDword{0xFFFFFFFFu};

// A whole number as a rig writes it: a JSON number, or a string of decimal digits or "0x" and hex digits.
// Anything else is refused with what is wrong with it: a sign, a fraction, a value too large for 64 bits,
// spaces around the digits; so is a value outside the field's bound.
std::uint64_t ReadUint(const json& v, const std::string& path, Bound bound) {
  const std::uint64_t max = bound.max;
  // For numbers that do not fit 64 bits and so cannot reach CheckBound; it takes the number as
  // text.
  auto above = [&](const std::string& shown) {
    Fail(path, shown + " is above the largest allowed value " + std::to_string(max));
  };
  std::uint64_t r = 0;
  // is_number_integer is true for unsigned values as well, so this test has to come first. The
  // parser stores a whole number without a minus sign as unsigned, which leaves the negative ones
  // for the next branch.
  if (v.is_number_unsigned()) {
    r = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    Fail(path, std::to_string(v.get<std::int64_t>()) + " must not be negative");
  } else if (v.is_number_float()) {
    // No path through this branch accepts the value; the tests just pick the message. 2.5 is not a
    // whole number, while 4.0 and 1e3 are told to drop the point or exponent.
    const double d = v.get<double>();
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.17g", d);
    if (d < 0) Fail(path, std::string(shown) + " must not be negative");
    // This is 2 to the power 64. The parser turns a whole number too long for 64 bits into a
    // double, so such a number arrives here although it was written without a point.
    if (d >= 18446744073709551616.0) {
      std::snprintf(shown, sizeof shown, "%.0f", d);
      above(shown);
    }
    if (d != std::floor(d)) Fail(path, std::string(shown) + " is not a whole number");
    Fail(path, std::string(shown) + ": write whole numbers without a decimal point or exponent");
  } else if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    const std::string quoted = "\"" + t + "\"";
    if (!t.empty() &&
        (std::isspace(static_cast<unsigned char>(t.front())) || std::isspace(static_cast<unsigned char>(t.back()))))
      Fail(path, quoted + " has spaces around the number");
    if (!t.empty() && t[0] == '-') Fail(path, quoted + " must not be negative");
    // The size test keeps a bare "0x" out of the hex form; it is then read as decimal and refused
    // because of the x. A leading zero has no meaning of its own: "010" is ten.
    const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    const std::string digits = hex ? t.substr(2) : t;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    // find_first_not_of finds nothing in an empty string, so that case needs its own test.
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos)
      Fail(path, quoted + " is not a number");
    for (char c : digits) {
      // The digits sort before the letters in ASCII, and setting bit 0x20 turns a capital into its
      // small letter: 'B' becomes 'b', which gives 1 + 10 = 11.
      const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
      const unsigned base = hex ? 16 : 10;
      // Tested before the multiplication, which would wrap unnoticed. In decimal, once r is
      // 1844674407370955161 a final 5 still fits, since (UINT64_MAX - 5) / 10 equals r; for a
      // final 6 the quotient is one less and the number is refused.
      if (r > (UINT64_MAX - d) / base) above(quoted);
      r = r * base + d;
    }
  } else {
    Fail(path, "expected a number");
  }
  CheckBound(path, r, bound);
  return r;
}

// Configuration bytes {"0x8C": "0x01", ...}: device-private offsets 0x40-0xFF, byte values.
std::vector<std::pair<std::uint8_t, std::uint8_t>> ParseConfigBytes(const json& j, const std::string& path) {
  // The pairs come out in the order of the key text, as the JSON library keeps an object's keys
  // sorted, and not in the order of the file.
  if (!j.is_object()) Fail(path, "expected an object of offset: byte");
  std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string at = path + "." + it.key();
    // The key is wrapped as a JSON string so that it takes the same decimal and hex forms as a
    // value.
    std::uint64_t off = ReadUint(json(it.key()), at, kByte);
    if (off < 0x40) Fail(at, "offsets are 0x40 to 0xFF");
    std::uint64_t value = ReadUint(it.value(), at, kByte);
    // ParseJson refuses keys with equal text, but "0x8C", "0x8c" and "140" are different texts for
    // one offset, so the numbers are compared here.
    for (auto [seen, unused] : out)
      if (seen == off) Fail(at, "offset " + Hex(unsigned(off), 2) + " is given twice");
    out.push_back({std::uint8_t(off), std::uint8_t(value)});
  }
  return out;
}

// Writes two-digit hex keys and values, which ParseConfigBytes reads back.
json ConfigBytesToJson(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& bytes) {
  json j = json::object();
  for (auto [off, v] : bytes) j[Hex(off, 2)] = Hex(v, 2);
  return j;
}

// A JSON object whose keys are checked against the ones the reader knows.
class Obj {
 public:
  // Checks the keys on construction, so a misspelt field is refused even if no later read asks for
  // it. The object keeps a reference to j, which has to outlive it.
  Obj(const json& j, std::string path, std::initializer_list<const char*> known) : j_(j), path_(std::move(path)) {
    // From here on path_ is used, because path has been moved from. An empty path marks the top of
    // the rig.
    if (!j.is_object()) Fail(path_, path_.empty() ? "a rig is one JSON object" : "expected an object");
    std::set<std::string> k(known.begin(), known.end());
    for (auto it = j.begin(); it != j.end(); ++it)
      if (!k.count(it.key())) {
        std::string list;
        for (const char* n : known) list += (list.empty() ? "" : ", ") + std::string(n);
        Fail(at(it.key()), "unknown field (known: " + list + ")");
      }
  }
  // Gives the name used in messages: "bus" under "boards[0]" becomes "boards[0].bus", and a
  // top-level key stays as it is.
  std::string at(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }
  // A key whose value is null counts as present, so the typed readers below refuse it and do not
  // fall back to the default.
  bool has(const char* key) const { return j_.contains(key); }
  // at() throws the JSON library's own exception for an absent key, which carries no rig path.
  // Callers test has() first.
  const json& get(const char* key) const { return j_.at(key); }

  // Integers may be written as numbers or as "0x..." strings.
  std::uint64_t uint(const char* key, std::uint64_t def, Bound bound) const {
    // The default is returned as it stands, without a bound check; ValidateRig covers the fields
    // whose limits it repeats.
    return has(key) ? ReadUint(get(key), at(key), bound) : def;
  }
  bool boolean(const char* key, bool def) const {
    if (!has(key)) return def;
    if (!get(key).is_boolean()) Fail(at(key), "expected true or false");
    return get(key).get<bool>();
  }
  std::string string(const char* key, const std::string& def) const {
    if (!has(key)) return def;
    if (!get(key).is_string()) Fail(at(key), "expected a string");
    return get(key).get<std::string>();
  }

 private:
  // A reference into the document that ParseRig holds for the whole of its run; an Obj made from a
  // temporary would dangle.
  const json& j_;
  std::string path_;
};

void ParseMode(const std::string& path, const std::string& s, hw::MonitorDesc& m) {
  // Digits only: a sign or a number wider than 32 bits would otherwise wrap into a plausible mode.
  unsigned long long w = 0, h = 0, r = 60;
  char tail = 0;
  // sscanf's %llu skips spaces and accepts a sign, so the characters are checked before it runs.
  // The rate starts at 60 and keeps that value if the text gives none.
  int n = s.find_first_not_of("0123456789x@") == std::string::npos
              ? std::sscanf(s.c_str(), "%llux%llu@%llu%c", &w, &h, &r, &tail)
              : 0;
  // "1280x1024@60" gives n = 3, and "1280x1024" gives 2 and stays at 60 Hz. A count of 4 means
  // something follows the rate, and 2 with an '@' in the text means no rate was read after it.
  if (n < 2 || n == 4 || (n == 2 && s.find('@') != std::string::npos))
    Fail(path, "\"" + s + "\" is not a mode like \"1280x1024@60\"");
  // Tested on the 64-bit values, ahead of the casts below: a width of 4294968576 would narrow to
  // 1280 and pass.
  if (!ModeInBounds(w, h, r)) Fail(path, "\"" + s + "\" is outside " + kModeBounds);
  m.width = std::uint32_t(w), m.height = std::uint32_t(h), m.refresh = std::uint32_t(r);
}

// Reads one monitor. The output comes first, since many later fields are allowed or refused by the
// kind of output; its text is kept for the messages.
hw::MonitorDesc ParseMonitor(const json& j, const std::string& path) {
  Obj o(j, path,
        {"output", "model", "mode", "size_mm", "edid_file", "connected", "ddc", "ddc_address", "ddc_stretch_us",
         "tv_connector", "tv_standard", "lid_closed", "dual_link", "sense_settling"});
  hw::MonitorDesc m;
  if (!o.has("output")) Fail(o.at("output"), "missing (one of crt, crt2, cv, tv, dfp, dfpx, lcd)");
  std::string out = o.string("output", "");
  auto oo = hw::output_from_string(out);
  if (!oo) Fail(o.at("output"), "unknown output \"" + out + "\" (one of crt, crt2, cv, tv, dfp, dfpx, lcd)");
  m.output = *oo;
  m.model = o.string("model", m.model);
  // A text descriptor of an EDID has room for 13 bytes. size() counts bytes, so a letter outside
  // ASCII takes more than one of them.
  if (m.model.empty() || m.model.size() > 13) Fail(o.at("model"), "must be 1 to 13 characters (it goes into the EDID)");
  if (o.has("mode")) ParseMode(o.at("mode"), o.string("mode", ""), m);
  if (o.has("size_mm")) {
    const json& s = o.get("size_mm");
    if (!s.is_array() || s.size() != 2) Fail(o.at("size_mm"), "expected [width, height] in millimetres");
    // An EDID says at most 2550 mm.
    std::uint64_t w = ReadUint(s[0], o.at("size_mm") + "[0]", kSizeMm);
    std::uint64_t h = ReadUint(s[1], o.at("size_mm") + "[1]", kSizeMm);
    m.width_mm = std::uint32_t(w), m.height_mm = std::uint32_t(h);
  }
  m.edid_file = o.string("edid_file", "");
  m.connected = o.boolean("connected", true);
  m.ddc = o.boolean("ddc", true);
  // Read with the byte bound so that the cast cannot cut the value; the next line then narrows it
  // to the two accepted addresses.
  m.ddc_address = std::uint8_t(o.uint("ddc_address", 0xA0, kByte));
  if (m.ddc_address != 0xA0 && m.ddc_address != 0xA2) Fail(o.at("ddc_address"), "must be 0xA0 or 0xA2");
  m.ddc_stretch_us = std::uint32_t(o.uint("ddc_stretch_us", 0, kDdcStretchUs));
  // The mere presence of the key is refused, not just a value that differs from the default:
  // "ddc": true on an output without DDC lines fails as well. MonitorJson therefore has to leave
  // such fields out.
  for (const char* k : {"ddc", "ddc_address", "ddc_stretch_us"})
    if (o.has(k) && !hw::ddc::RegisterFor(m.output)) Fail(o.at(k), "a " + out + " output has no DDC lines");
  // An EDID reaches the drivers over DDC, or for a panel through the video ROM.
  if (!m.edid_file.empty() && !hw::ddc::RegisterFor(m.output) && m.output != hw::Output::Lcd)
    Fail(o.at("edid_file"), "a " + out + " output has no DDC lines");
  if (o.has("tv_connector")) {
    if (m.output != hw::Output::Tv) Fail(o.at("tv_connector"), "only a tv output has one");
    std::string c = o.string("tv_connector", "");
    if (c != "composite" && c != "svideo") Fail(o.at("tv_connector"), "\"" + c + "\" is not composite or svideo");
    // Composite is stored as false, which is enough because the check above let two values
    // through.
    m.svideo = c == "svideo";
  }
  if (o.has("tv_standard")) {
    if (m.output != hw::Output::Tv) Fail(o.at("tv_standard"), "only a tv output has one");
    std::string c = o.string("tv_standard", "");
    if (c != "ntsc" && c != "pal") Fail(o.at("tv_standard"), "\"" + c + "\" is not ntsc or pal");
    m.pal = c == "pal";
  }
  // As with the DDC fields, writing the key at all on another output is the fault, even with the
  // value false.
  if (o.has("lid_closed") && m.output != hw::Output::Lcd) Fail(o.at("lid_closed"), "only an lcd panel has a lid");
  m.lid_closed = o.boolean("lid_closed", false);
  if (o.has("dual_link") && m.output != hw::Output::Dfp && m.output != hw::Output::DfpExternal)
    Fail(o.at("dual_link"), "only a dfp or dfpx panel has TMDS links");
  m.dual_link = o.boolean("dual_link", false);
  if (o.has("sense_settling") && m.output != hw::Output::Tv) Fail(o.at("sense_settling"), "only a tv has a load to sense");
  m.sense_settling = std::uint8_t(o.uint("sense_settling", 0, 16));
  return m;
}

// Reads a list of byte values. The length is checked before the first element is read, and a bad
// element is named by its index, as in "hardware_table[3]".
std::vector<std::uint8_t> ParseBytes(const json& j, const std::string& path, std::size_t most) {
  if (!j.is_array()) Fail(path, "expected a list of bytes");
  if (j.size() > most) Fail(path, "more than " + std::to_string(most) + " bytes");
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i < j.size(); ++i)
    v.push_back(std::uint8_t(ReadUint(j[i], path + "[" + std::to_string(i) + "]", kByte)));
  return v;
}

// Capability words by index: a list of at most 8 words (word 0 first).
std::array<std::uint32_t, 8> ParseCapWords(const json& j, const std::string& path) {
  if (!j.is_array()) Fail(path, "expected a list of capability words");
  if (j.size() > 8) Fail(path, "more than 8 capability words");
  // Starts as zeros, so a list shorter than eight leaves the remaining words 0.
  std::array<std::uint32_t, 8> w{};
  for (std::size_t i = 0; i < j.size(); ++i)
    w[i] = std::uint32_t(ReadUint(j[i], path + "[" + std::to_string(i) + "]", kDword));
  return w;
}

json CapWordsJson(const std::array<std::uint32_t, 8>& w) {
  // Zeros at the end are dropped because ParseCapWords fills them in again. Zeros before a set
  // word stay, since a word's place in the list is its index: {0, 0x10, 0, ...} becomes
  // ["0x00000000", "0x00000010"].
  std::size_t n = w.size();
  while (n && !w[n - 1]) --n;
  json j = json::array();
  for (std::size_t i = 0; i < n; ++i) j.push_back(Hex(w[i], 8));
  return j;
}

// RigToJson leaves the field out when this is false.
bool AnyCap(const std::array<std::uint32_t, 8>& w) {
  for (std::uint32_t v : w)
    if (v) return true;
  return false;
}

// Reads the capture part of a board, checking the text fields against their short lists of values.
// Whether the VIP number is free depends on the chip and the other devices of the board, so
// CheckVipNumbers decides that later.
hw::CaptureDesc ParseCapture(const json& j, const std::string& path) {
  Obj o(j, path, {"bus", "tuner", "decoder", "decoder_id", "hardware_table", "multimedia_table", "standard", "audio",
                  "vip_device"});
  hw::CaptureDesc c;
  c.bus = o.string("bus", "engine");
  if (c.bus != "engine" && c.bus != "pins7" && c.bus != "pins8" && c.bus != "pins9")
    Fail(o.at("bus"), "unknown capture bus \"" + c.bus + "\" (engine, pins7, pins8 or pins9)");
  c.tuner = o.boolean("tuner", true);
  c.decoder = o.boolean("decoder", true);
  c.decoder_id = std::uint8_t(o.uint("decoder_id", 0x70, kByte));
  c.standard = o.string("standard", "ntsc");
  if (c.standard != "ntsc" && c.standard != "pal")
    Fail(o.at("standard"), "unknown video standard \"" + c.standard + "\" (ntsc or pal)");
  c.audio = o.string("audio", "silence");
  if (c.audio != "silence" && c.audio != "tone")
    Fail(o.at("audio"), "unknown sample stream \"" + c.audio + "\" (silence or tone)");
  c.vip_device = std::uint8_t(o.uint("vip_device", 1, kVipNumber));
  // An absent table stays as the description has it, and RigToJson in turn leaves out an empty
  // one.
  if (o.has("hardware_table")) c.hardware_table = ParseBytes(o.get("hardware_table"), o.at("hardware_table"), 32);
  if (o.has("multimedia_table"))
    c.multimedia_table = ParseBytes(o.get("multimedia_table"), o.at("multimedia_table"), 32);
  return c;
}

// Text for the error message; it has to list the same kinds as the set in ParseVipDevice.
constexpr const char* kVipKinds = "registers, loopback, silence, tone or mute";

hw::VipDeviceDesc ParseVipDevice(const json& j, const std::string& path) {
  Obj o(j, path, {"number", "ids", "ids2", "kind"});
  hw::VipDeviceDesc d;
  if (!o.has("number")) Fail(o.at("number"), "missing (0 to 3)");
  // The default of 0 is not reached, because a missing number was refused just above; the same
  // goes for ids.
  d.number = std::uint8_t(o.uint("number", 0, kVipNumber));
  if (!o.has("ids")) Fail(o.at("ids"), "missing (device id in the high half, vendor id in the low half)");
  d.ids = std::uint32_t(o.uint("ids", 0, kDword));
  // 0x00015678 passes with device id 1, while 0x00005678 has nothing in its high half and is
  // refused. ids2 has no such rule, and 0 is its default.
  if (!(d.ids >> 16)) Fail(o.at("ids"), "the device id (high half) is 0, which reads as no device");
  d.ids2 = std::uint32_t(o.uint("ids2", 0, kDword));
  d.kind = o.string("kind", "registers");
  static const std::set<std::string> kKinds = {"registers", "loopback", "silence", "tone", "mute"};
  if (!kKinds.count(d.kind)) Fail(o.at("kind"), "unknown kind \"" + d.kind + "\" (" + kVipKinds + ")");
  return d;
}

// The rates of an AGP status's rate bits, as text ("4x 8x").
std::string AgpRates(std::uint32_t bits, bool agp3) {
  // The bits mean different rates in the two AGP versions: ParseRig stores 1 for 1x under AGP 2.0
  // and for 4x under AGP 3.0. Hence the version has to come with the bits.
  std::string out;
  for (unsigned rate : {1u, 2u, 4u, 8u})
    if (hw::AgpRateCode(rate, agp3) & bits) out += (out.empty() ? "" : " ") + std::to_string(rate) + "x";
  return out.empty() ? "none" : out;
}

// A board's firmware AGP rate: a board in the AGP slot whose chip and host bridge both offer it.
void CheckAgpRate(const std::string& at, const hw::BoardDesc& b, const hw::ChipPreset& chip, const hw::RigDesc& r) {
  // ValidateRig calls this for a nonzero rate. The tests go from the number itself to the slot,
  // the chip and the host bridge, and the first one that fails names the reason.
  const unsigned rate = b.agp_rate;
  // The reader's bound lets 0 to 8 through, so 3, 5, 6 and 7 are caught here.
  if (rate != 1 && rate != 2 && rate != 4 && rate != 8) Fail(at, "must be 1, 2, 4 or 8");
  if (b.bus != 1) Fail(at, "only a board in the AGP slot (bus 1) has an AGP rate");
  if (chip.bus != hw::BusKind::Agp) Fail(at, b.chip + " has no AGP");
  if (!r.host.agp.present) Fail(at, "the host bridge has no AGP");
  const bool agp3 = r.host.agp.version == 3;
  // Has to come before the rate tests: chip and bridge rates can be compared bit by bit only when
  // both use the same version's codes.
  if (chip.agp3 != agp3)
    Fail(at, b.chip + " signals AGP " + (chip.agp3 ? "3.0" : "2.0") + ", the host bridge AGP " + (agp3 ? "3.0" : "2.0"));
  if (!(hw::AgpRateCode(rate, agp3) & r.host.agp.rates))
    Fail(at, std::to_string(rate) + "x: the host bridge offers " + AgpRates(r.host.agp.rates, agp3));
  if (!(hw::AgpRateCode(rate, agp3) & chip.agp_rates))
    Fail(at, std::to_string(rate) + "x: " + b.chip + " offers " + AgpRates(chip.agp_rates, agp3));
}

// Reads one board and fills in defaults. Checks that need the chip preset, the host bridge or the
// other boards wait for ValidateRig.
hw::BoardDesc ParseBoard(const json& j, const std::string& path, std::size_t index) {
  Obj o(j, path,
        {"name", "chip", "memory_mb", "rom", "bus", "device", "rom_page", "vga", "halved_memory", "cursor_mode3", "agp_rate",
         "monitors", "capture", "vip_devices", "RotationSupportLevel", "GSettingControl", "registry", "set_caps", "unset_caps"});
  hw::BoardDesc b;
  // A board without a name gets one from its place in the list, "board0" for the first. It may
  // still collide with a name written out for another board, which ValidateRig refuses.
  b.name = o.string("name", "board" + std::to_string(index));
  if (!o.has("chip")) Fail(o.at("chip"), "missing");
  b.chip = o.string("chip", "");
  b.memory_mb = std::uint32_t(o.uint("memory_mb", 0, kDword));  // its chip's bound: ValidateRig
  // Without the field b.rom stays unset, and DescribeRig then shows the ROM kind of the chip's
  // preset.
  if (o.has("rom")) {
    std::string r = o.string("rom", "");
    auto k = hw::rom_kind_from_string(r);
    if (!k) Fail(o.at("rom"), "unknown ROM kind \"" + r + "\" (legacy or command-table)");
    b.rom = *k;
  }
  b.bus = std::uint8_t(o.uint("bus", 0, kBus));
  b.device = std::uint8_t(o.uint("device", 0, kDevice));
  b.rom_page = std::uint8_t(o.uint("rom_page", 0, 255));
  b.vga = o.boolean("vga", false);
  b.halved_memory = o.boolean("halved_memory", false);
  b.cursor_mode3 = o.boolean("cursor_mode3", false);
  // 0 means no rate was asked for, and ValidateRig then skips CheckAgpRate.
  b.agp_rate = std::uint8_t(o.uint("agp_rate", 0, 8));
  // Left unset when absent, so that a written 0 stays distinct from no value; RigToJson keeps the
  // two apart as well.
  if (o.has("RotationSupportLevel"))
    b.rotation_support_level = std::uint32_t(o.uint("RotationSupportLevel", 0, kDword));
  if (o.has("GSettingControl")) b.gsetting_control = std::uint32_t(o.uint("GSettingControl", 0, kDword));
  if (o.has("registry")) {
    const json& r = o.get("registry");
    if (!r.is_object()) Fail(o.at("registry"), "expected an object of value names and DWORDs");
    for (const auto& [name, value] : r.items()) {
      // ParseJson has already refused a name given twice, so no search for repeats is needed here.
      if (name.empty() || name.size() > 255) Fail(o.at("registry"), "a value name of 1-255 characters");
      b.registry.emplace_back(name, std::uint32_t(ReadUint(value, o.at("registry") + "." + name, kDword)));
    }
  }
  if (o.has("capture")) b.capture = ParseCapture(o.get("capture"), o.at("capture"));
  if (o.has("vip_devices")) {
    const json& vs = o.get("vip_devices");
    // A VIP bus has the numbers 0 to 3, so a fifth device could not have one of its own.
    if (!vs.is_array() || vs.size() > 4) Fail(o.at("vip_devices"), "expected a list of at most four devices");
    for (std::size_t i = 0; i < vs.size(); ++i)
      b.vip_devices.push_back(ParseVipDevice(vs[i], o.at("vip_devices") + "[" + std::to_string(i) + "]"));
  }
  if (o.has("set_caps")) b.set_caps = ParseCapWords(o.get("set_caps"), o.at("set_caps"));
  if (o.has("unset_caps")) b.unset_caps = ParseCapWords(o.get("unset_caps"), o.at("unset_caps"));
  if (o.has("monitors")) {
    const json& ms = o.get("monitors");
    if (!ms.is_array()) Fail(o.at("monitors"), "expected a list");
    for (std::size_t i = 0; i < ms.size(); ++i)
      b.monitors.push_back(ParseMonitor(ms[i], o.at("monitors") + "[" + std::to_string(i) + "]"));
  }
  return b;
}

// Writes what ParseMonitor reads. Fields at their defaults are left out, and for some this is
// needed: ParseMonitor refuses lid_closed or dual_link by mere presence on an output that cannot
// have them.
json MonitorJson(const hw::MonitorDesc& m) {
  json j = {{"output", std::string(hw::to_string(m.output))},
            {"model", m.model},
            {"mode", std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.refresh)},
            {"size_mm", {m.width_mm, m.height_mm}}};
  if (!m.edid_file.empty()) j["edid_file"] = m.edid_file;
  if (!m.connected) j["connected"] = false;
  if (!m.ddc) j["ddc"] = false;
  if (m.ddc_address != 0xA0) j["ddc_address"] = Hex(m.ddc_address, 2);
  if (m.ddc_stretch_us) j["ddc_stretch_us"] = m.ddc_stretch_us;
  // Written for a tv in either case, and for no other output, where the reader would refuse the
  // two fields.
  if (m.output == hw::Output::Tv) j["tv_connector"] = m.svideo ? "svideo" : "composite";
  if (m.output == hw::Output::Tv) j["tv_standard"] = m.pal ? "pal" : "ntsc";
  if (m.lid_closed) j["lid_closed"] = true;
  if (m.dual_link) j["dual_link"] = true;
  if (m.sense_settling) j["sense_settling"] = m.sense_settling;
  return j;
}

// The mode must be one ParseMode accepts and, unless an EDID file stands in, one the monitor's own
// EDID can describe: active sizes and blanking have 12 bits there, the pixel clock 16 bits of 10 kHz.
void CheckMode(const std::string& path, const hw::MonitorDesc& m) {
  std::string mode = std::to_string(m.width) + "x" + std::to_string(m.height);
  if (!ModeInBounds(m.width, m.height, m.refresh))
    Fail(path, mode + " at " + std::to_string(m.refresh) + " Hz is outside " + kModeBounds);
  // The remaining limits come from the EDID made for the monitor. A file replaces that one, so a
  // 4096-pixel width can pass with a file and not without.
  if (!m.edid_file.empty()) return;
  // 4096 is inside the mode bounds but needs 13 bits; 12 bits reach 4095.
  if (m.width > 4095 || m.height > 4095) Fail(path, mode + " is wider or taller than an EDID timing can say (4095)");
  hw::DetailedTiming t = hw::TimingFor(m.width, m.height, m.refresh);
  // 0xFFFF steps of 10 kHz are 655.35 MHz. Dividing by 100 below turns such steps into whole MHz
  // for the message.
  if (t.pixel_clock_10khz > 0xFFFF)
    Fail(path, mode + " at " + std::to_string(m.refresh) + " Hz needs a pixel clock of " +
                   std::to_string(t.pixel_clock_10khz / 100) + " MHz; an EDID timing carries at most 655 MHz");
}

// Every BAR gets a window in the device hole below 4 GB, placed as the machine places them (top down,
// each aligned to its size); a rig whose windows do not all fit is refused here rather than at boot.
void CheckWindows(const RigDesc& r) {
  constexpr std::uint64_t kHoleMb = (nt::kDeviceHoleEnd - nt::kDeviceHoleBase) >> 20;
  nt::AddressRanges hole;
  hole.reset(nt::kDeviceHoleBase, nt::kDeviceHoleEnd);
  // Used for the message alone. It adds up the window sizes without the gaps that alignment
  // leaves, so a window can fail although the sum still looks smaller than the hole.
  std::uint64_t placed = 0;
  for (const hw::WindowNeed& w : hw::WindowsOf(r)) {
    // Size and alignment are the same number. A successful take uses up its part of the hole, so
    // the order in which WindowsOf lists the windows affects what still fits.
    if (!hole.take(w.size, w.size, nt::kDeviceHoleEnd, nt::AddressRanges::Fit::Top)) {
      std::string amount =
          w.size >= (1u << 20) ? std::to_string(w.size >> 20) + " MB" : std::to_string(w.size >> 10) + " KB";
      // A negative board number marks a window of the host bridge; who then tells the hub's window
      // from the AGP aperture, so that the message names the field to change.
      Fail(w.board < 0 ? std::string(w.who == "chipset hub" ? "host_bridge.hub_device" : "host_bridge.agp.aperture_mb")
                       : "boards[" + std::to_string(w.board) + "]",
           "no room below 4 GB for its " + amount + " " + w.what + " window (" + std::to_string(placed >> 20) +
               " MB of windows before it; the " + std::to_string(kHoleMb) + " MB from " +
               Hex(unsigned(nt::kDeviceHoleBase), 8) + " hold windows aligned to their size)");
    }
    placed += w.size;
  }
}

}  // namespace

// An array names boards of the rig, each in one array at most; its grid fits its members. Members are
// boards with one view (one function, one controller), so a board's adapter number is its place among the
// rig's boards in PCI order, which is what the array record stores.
void CheckArrays(const RigDesc& r) {
  // Shared by all arrays of the rig, so it catches a board named twice in one array as well as one
  // named in two.
  std::set<std::string> taken;
  for (std::size_t i = 0; i < r.arrays.size(); ++i) {
    const hw::ArrayDesc& a = r.arrays[i];
    const std::string p = "arrays[" + std::to_string(i) + "]";
    // Finds a board by name, or gives null. ValidateRig has made sure by now that names are not
    // empty and not repeated, so a missing primary, read as "", finds nothing and is refused.
    auto board = [&](const std::string& name) -> const hw::BoardDesc* {
      for (const auto& b : r.boards)
        if (b.name == name) return &b;
      return nullptr;
    };
    if (!board(a.primary)) Fail(p + ".primary", "\"" + a.primary + "\" is not a board of the rig");
    if (a.members.empty() || a.members.size() > 64) Fail(p + ".members", "must name 1 to 64 boards");
    CheckBound(p + ".columns", a.columns, kGrid);
    CheckBound(p + ".rows", a.rows, kGrid);
    // The grid may have fewer cells than there are members, but not more: 2 x 2 needs four, so
    // three members are refused, while 2 x 1 with three passes.
    if (std::uint64_t(a.columns) * a.rows > a.members.size())
      Fail(p, "a grid of " + std::to_string(a.columns) + " x " + std::to_string(a.rows) + " needs 1 to " +
                  std::to_string(a.members.size()) + " cells (its members)");
    // ParseRig checks the overlaps as it reads them; this repeats the limit for a description that
    // did not come from text.
    for (const auto& [key, overlap] : {std::pair{"x_overlap", a.x_overlap}, {"y_overlap", a.y_overlap}})
      if (overlap < -kMaxOverlap || overlap > kMaxOverlap)
        Fail(p + "." + key, "must be " + std::to_string(-kMaxOverlap) + " to " + std::to_string(kMaxOverlap) + " pixels");
    bool has_primary = false;
    for (std::size_t m = 0; m < a.members.size(); ++m) {
      const std::string mp = p + ".members[" + std::to_string(m) + "]";
      const hw::BoardDesc* b = board(a.members[m]);
      if (!b) Fail(mp, "\"" + a.members[m] + "\" is not a board of the rig");
      if (!taken.insert(b->name).second) Fail(mp, "\"" + b->name + "\" is in an array already");
      has_primary |= b->name == a.primary;
    }
    // Being a board of the rig is not enough for the primary; the loop above must have met it
    // among the members.
    if (!has_primary) Fail(p + ".primary", "\"" + a.primary + "\" is not among the members");
  }
  // The rule of one view concerns rigs with arrays. It then covers the boards outside the arrays
  // too, because a board with two views would shift the adapter numbers of those after it.
  if (r.arrays.empty()) return;
  for (std::size_t i = 0; i < r.boards.size(); ++i) {
    const hw::ChipPreset* chip = hw::FindPreset(r.boards[i].chip);
    // A null chip is passed over here; ValidateRig refuses an unknown chip before it calls this
    // function.
    if (chip && (chip->functions != 1 || chip->controllers != 1))
      Fail("boards[" + std::to_string(i) + "].chip", "a rig with arrays takes boards of one view (one function, one controller)");
  }
}

// Each number of a board's VIP bus holds one device: the external TV encoder (number 0 on families 5 and
// 8), the capture decoder (its "vip_device") and the general devices.
static void CheckVipNumbers(const std::string& p, const hw::BoardDesc& b, const hw::ChipPreset& chip) {
  // An empty text means the number is free; otherwise it says who holds it, for the message. The
  // encoder is entered first, then the decoder, then the devices in list order, so the later
  // holder gets the blame for a clash.
  std::array<std::string, 4> holder{};
  if (chip.family == 5 || chip.family == 8) holder[0] = "the TV encoder of " + b.chip;
  if (b.capture && b.capture->decoder) {
    // The mask keeps the index inside the four entries even if a description built in code holds a
    // larger number.
    const unsigned n = b.capture->vip_device & 3;
    if (!holder[n].empty()) Fail(p + ".capture.vip_device", "VIP number " + std::to_string(n) + " is taken by " + holder[n]);
    holder[n] = "the capture decoder";
  }
  for (std::size_t i = 0; i < b.vip_devices.size(); ++i) {
    const unsigned n = b.vip_devices[i].number & 3;
    if (!holder[n].empty())
      Fail(p + ".vip_devices[" + std::to_string(i) + "].number",
           "VIP number " + std::to_string(n) + " is taken by " + holder[n]);
    holder[n] = "vip_devices[" + std::to_string(i) + "]";
  }
}

// Throws at the first fault. The order matters: the chip is looked up before the checks that use
// its preset, boards are checked before arrays and windows, which build on known names and chips,
// and the files are opened last.
void ValidateRig(const RigDesc& r) {
  CheckBound("processors", r.processors, kProcessors);
  CheckBound("service_pack", r.service_pack, kServicePack);
  CheckBound("memory.below_4g_mb", r.ram_below_4g_mb, kRamBelow4g);
  CheckBound("memory.above_4g_mb", r.ram_above_4g_mb, kRamAbove4g);
  const auto& agp = r.host.agp;
  // The AGP fields are checked when AGP is present and otherwise ignored.
  if (agp.present) {
    CheckBound("host_bridge.agp.version", agp.version, kAgpVersion);
    if (!agp.rates || agp.rates > 7) Fail("host_bridge.agp.rates", "no supported rate");
    std::uint32_t ap = agp.aperture_mb;
    CheckBound("host_bridge.agp.aperture_mb", ap, kAgpAperture);
    // ap - 1 flips the lowest set bit and those under it, so the result is 0 for a single set bit:
    // 64 & 63 is 0, but 96 & 95 is 64. The bound above has already ruled out 0, which would pass.
    if (ap & (ap - 1)) Fail("host_bridge.agp.aperture_mb", std::to_string(ap) + " is not a power of two");
    constexpr std::uint64_t kHoleMb = (nt::kDeviceHoleEnd - nt::kDeviceHoleBase) >> 20;
    if (ap > kHoleMb)
      Fail("host_bridge.agp.aperture_mb", std::to_string(ap) + " MB does not fit the " + std::to_string(kHoleMb) +
                                              " MB below 4 GB where windows are placed");
    CheckBound("host_bridge.agp.cap_offset", agp.cap_offset, kAgpCapOffset);
    if ((agp.cap_offset & 3) || (agp.cap_offset >= 0xAC && agp.cap_offset < 0xBC))
      Fail("host_bridge.agp.cap_offset", "must be a dword offset clear of the GART registers 0xB0-0xBB");
    // Chipset bytes are the device's own registers; written over the capability they would break its
    // identification, status or the capability list itself.
    for (auto [off, v] : r.host.config)
      if (off >= agp.cap_offset && off < agp.cap_offset + 12u)
        Fail("host_bridge.config." + Hex(off, 2), "inside the AGP capability at " + Hex(agp.cap_offset, 2) + "-" +
                                                      Hex(agp.cap_offset + 11u, 2));
  }
  // Taken pairs of bus and device. Functions are not part of the key, because a chip with two
  // functions has both at one device number.
  std::set<std::pair<unsigned, unsigned>> places;
  std::set<std::string> names;
  int vga = 0;
  for (std::size_t i = 0; i < r.boards.size(); ++i) {
    const auto& b = r.boards[i];
    std::string p = "boards[" + std::to_string(i) + "]";
    // The name goes into screenshot file names and the names of the board's memory regions.
    bool plain = !b.name.empty() && b.name.size() <= 32 && b.name[0] != '.' &&
                 b.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.") ==
                     std::string::npos;
    if (!plain) Fail(p + ".name", "\"" + b.name + "\" must be 1 to 32 letters, digits, '-', '_' or '.', not starting with '.'");
    if (!names.insert(b.name).second) Fail(p + ".name", "\"" + b.name + "\" is used twice");
    // The checks that follow use this preset for memory, AGP rate, VIP numbers and outputs, so an
    // unknown chip has to stop here.
    const hw::ChipPreset* chip = hw::FindPreset(b.chip);
    if (!chip) {
      std::string list;
      for (const auto& c : hw::ChipPresets()) list += (list.empty() ? "" : ", ") + std::string(c.name);
      Fail(p + ".chip", "unknown chip \"" + b.chip + "\" (one of " + list + ")");
    }
    // 0 stands for the chip's default size, as DescribeRig shows it, and so is not held to the
    // range.
    if (b.memory_mb) {
      std::uint32_t mb = b.memory_mb;
      // The same power-of-two test as for the aperture: 12 & 11 is 8, so 12 MB is refused.
      if (mb < 4 || (mb & (mb - 1)) || mb > chip->max_memory_mb)
        Fail(p + ".memory_mb", std::to_string(mb) + " MB: " + b.chip + " takes a power of two from 4 to " +
                                   std::to_string(chip->max_memory_mb) + " MB");
    }
    CheckBound(p + ".bus", b.bus, kBus);  // 1 is behind the AGP bridge
    CheckBound(p + ".device", b.device, kDevice);
    if (b.bus == 1 && !r.host.agp_bridge) Fail(p + ".bus", "bus 1 needs the host bridge's agp_bridge");
    // This holds whether or not the AGP bridge is present. A board that gives neither bus nor
    // device reads as device 0 of bus 0 and is refused here, so its place has to be written out.
    if (b.bus == 0 && b.device <= 1) Fail(p + ".device", "devices 0 and 1 of bus 0 are the host and AGP bridges");
    if (b.bus == 0 && b.device == 6 && r.host.hub_device) Fail(p + ".device", "device 6 of bus 0 is the chipset hub");
    if (!places.insert({b.bus, b.device}).second)
      Fail(p + ".device", "bus " + std::to_string(b.bus) + " device " + std::to_string(b.device) + " is taken");
    // Counted over the boards and judged after the loop. No owner at all is allowed here, since
    // ParseRig picks one afterwards.
    if (b.vga) ++vga;
    if (b.agp_rate) CheckAgpRate(p + ".agp_rate", b, *chip, r);
    CheckVipNumbers(p, b, *chip);
    // Starts empty for each board: an output takes one monitor, but two boards may both use their
    // crt.
    std::set<hw::Output> used;
    for (std::size_t m = 0; m < b.monitors.size(); ++m) {
      const auto& mon = b.monitors[m];
      const std::string at = p + ".monitors[" + std::to_string(m) + "]";
      CheckMode(at + ".mode", mon);
      // One check covers both directions, because the larger of the two decides.
      CheckBound(at + ".size_mm", std::max(mon.width_mm, mon.height_mm), kSizeMm);
      CheckBound(at + ".ddc_stretch_us", mon.ddc_stretch_us, kDdcStretchUs);
      std::string mp = p + ".monitors[" + std::to_string(m) + "].output";
      if (!(chip->outputs & hw::display_type_bit(mon.output)))
        Fail(mp, b.chip + " has no " + std::string(hw::to_string(mon.output)) + " output");
      if (!used.insert(mon.output).second) Fail(mp, std::string(hw::to_string(mon.output)) + " is used twice");
    }
  }
  if (vga > 1) Fail("boards", "more than one board has \"vga\": true");
  CheckArrays(r);
  // Needs known chips and a checked aperture, so it follows the loop over the boards.
  CheckWindows(r);
  // An EDID file is read at boot; a missing or malformed one is found now, naming its monitor.
  for (std::size_t i = 0; i < r.boards.size(); ++i)
    for (std::size_t m = 0; m < r.boards[i].monitors.size(); ++m)
      if (const std::string& file = r.boards[i].monitors[m].edid_file; !file.empty()) try {
          // Loaded just to see whether it can be read; the result is dropped. A relative name
          // counts from the current directory here unless ParseRig has already joined it to the
          // rig's directory.
          hw::LoadEdidFile(file);
        } catch (const std::runtime_error& e) {
          Fail("boards[" + std::to_string(i) + "].monitors[" + std::to_string(m) + "].edid_file", e.what());
        }
}

namespace {

// The JSON of a rig. A key given twice in one object is refused, naming where: the parser would
// otherwise keep the last one and the first would be lost without a word.
json ParseJson(const std::string& text) {
  // One open object or array. The parser's callback keeps a stack of these so that a fault can be
  // named by its place in the rig.
  struct Level {
    bool array = false;
    std::size_t elements = 0;  // in an array: elements begun so far
    std::string key;           // in an object: the key being read
    std::set<std::string> keys;
  };
  std::vector<Level> levels;
  // The place of the innermost open container, built from the levels around it. For a second "bus"
  // in {"boards": [{"bus": 0, "bus": 1}]} the levels are boards, element 1 begun, and the board:
  // this gives "boards[0]" and the message names boards[0].bus.
  auto path = [&] {
    std::string p;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i)
      p +=
          levels[i].array ? "[" + std::to_string(levels[i].elements - 1) + "]" : (p.empty() ? "" : ".") + levels[i].key;
    return p;
  };
  // Counts a value that begins inside an array; inside an object or at the top it does nothing.
  auto element = [&] {
    if (!levels.empty() && levels.back().array) ++levels.back().elements;
  };
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // Has to run before the new level is pushed: the container counts as an element of the
        // array around it, not of itself.
        element();
        levels.emplace_back();
        levels.back().array = event == json::parse_event_t::array_start;
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: levels.pop_back(); break;
      case json::parse_event_t::key: {
        Level& l = levels.back();
        l.key = parsed.get<std::string>();
        // insert reports false when the key is already in this object's set. The same key in
        // another object is fine, because that object has a level of its own.
        if (!l.keys.insert(l.key).second) {
          std::string at = path();
          Fail(at + (at.empty() ? "" : ".") + l.key, "given twice");
        }
        break;
      }
      case json::parse_event_t::value: element(); break;
    }
    // Keeps the value: the callback watches the parse and drops nothing.
    return true;
  };
  // Where the value being read when the parser stopped lies ("" at the top).
  auto here = [&] {
    // Unlike path(), this adds the innermost level. The index is not reduced by one, because the
    // number that failed has not been counted yet: in [1, 1e999] one element has been counted, so
    // the result is "[1]".
    std::string p = path();
    if (levels.empty()) return p;
    const Level& l = levels.back();
    return p + (l.array ? "[" + std::to_string(l.elements) + "]" : (p.empty() ? "" : ".") + l.key);
  };
  try {
    return json::parse(text, check);
  } catch (const json::out_of_range&) {
    // The one range fault of the parser: a number beyond what a double holds.
    Fail(here(), "a number too large for any field");
  } catch (const json::exception& e) {
    // The parser's byte offset as a line and column, and the text there, in words of our own.
    // (The parser counts the byte it stopped at from 1; past the last one the text ended early.)
    std::size_t at = text.size() + 1;
    // Other exceptions of the library carry no byte offset; for them the place stays at the end of
    // the text.
    if (const auto* pe = dynamic_cast<const json::parse_error*>(&e)) at = pe->byte;
    // Byte 1 is index 0. The test for 0 keeps at - 1 from wrapping, and the limit keeps an offset
    // past the end usable for substr below.
    const std::size_t start = at == 0 ? 0 : std::min(at - 1, text.size());
    std::size_t line = 1, column = 1;
    // Columns count bytes, not letters, and start again at 1 after a newline.
    for (std::size_t i = 0; i < start; ++i) text[i] == '\n' ? (++line, column = 1) : ++column;
    std::string near = text.substr(start, 16);
    // Line breaks and bytes outside printable ASCII become spaces, so that the message stays on
    // one line and does not carry part of a longer character.
    for (char& c : near)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = ' ';
    std::string where = "line " + std::to_string(line) + ", column " + std::to_string(column);
    throw RigError("not valid JSON at " + where + (near.empty() ? " (the text ends there)" : " (near \"" + near + "\")"));
  }
}

}  // namespace

// Reads the fields in turn, then joins the EDID names to base, validates, and picks the VGA owner.
// The order of those last steps matters. An empty base leaves relative names as they are.
RigDesc ParseRig(const std::string& text, const std::filesystem::path& base) {
  json j = ParseJson(text);
  Obj o(j, "", {"name", "processors", "service_pack", "memory", "host_bridge", "boards", "arrays"});
  RigDesc r;
  // Just the boards of the text count, whatever a fresh RigDesc starts with.
  r.boards.clear();
  r.name = o.string("name", "rig");
  r.processors = unsigned(o.uint("processors", 2, kProcessors));
  r.service_pack = unsigned(o.uint("service_pack", 0, kServicePack));
  if (o.has("memory")) {
    Obj m(o.get("memory"), "memory", {"below_4g_mb", "above_4g_mb"});
    // The default is the value the RigDesc already holds, and so are those for the bridge's ids
    // below.
    r.ram_below_4g_mb = m.uint("below_4g_mb", r.ram_below_4g_mb, kRamBelow4g);
    r.ram_above_4g_mb = m.uint("above_4g_mb", 0, kRamAbove4g);
  }
  if (o.has("host_bridge")) {
    Obj h(o.get("host_bridge"), "host_bridge",
          {"vendor", "device", "revision", "agp", "agp_bridge", "config", "hub_device"});
    if (h.has("config")) r.host.config = ParseConfigBytes(h.get("config"), "host_bridge.config");
    r.host.hub_device = std::uint16_t(h.uint("hub_device", 0, kWord));
    r.host.vendor = std::uint16_t(h.uint("vendor", r.host.vendor, kWord));
    r.host.device = std::uint16_t(h.uint("device", r.host.device, kWord));
    r.host.revision = std::uint8_t(h.uint("revision", r.host.revision, kByte));
    if (h.has("agp")) {
      // The value false removes AGP. The value true is not a short form for the defaults: it goes
      // on to Obj, which refuses it because it is not an object.
      if (h.get("agp").is_boolean() && !h.get("agp").get<bool>()) {
        r.host.agp.present = false;
      } else {
        Obj a(h.get("agp"), "host_bridge.agp",
              {"version", "rates", "fast_write", "sideband", "request_depth", "aperture_mb", "cap_offset"});
        auto& agp = r.host.agp;
        // Read before the rates, whose bits depend on the version.
        agp.version = std::uint8_t(a.uint("version", 2, kAgpVersion));
        if (a.has("rates")) {
          const json& rs = a.get("rates");
          if (!rs.is_array()) Fail(a.at("rates"), "expected a list such as [1, 2, 4]");
          // Cleared so that the list replaces the default rates. An empty list leaves 0, which
          // ValidateRig refuses.
          agp.rates = 0;
          for (std::size_t i = 0; i < rs.size(); ++i) {
            // The widest possible bound, so that an unknown rate such as 16 gets the message
            // below, which names the valid ones.
            std::uint64_t v = ReadUint(rs[i], a.at("rates") + "[" + std::to_string(i) + "]", UINT64_MAX);
            // Under AGP 3.0 [4, 8] gives 1 | 2 = 3, and under AGP 2.0 [1, 2, 4] gives 7. These are
            // also the defaults for a missing list. 0 marks a rate the version does not have.
            unsigned bit = agp.version == 3 ? (v == 4 ? 1 : v == 8 ? 2 : 0) : (v == 1 ? 1 : v == 2 ? 2 : v == 4 ? 4 : 0);
            if (!bit)
              Fail(a.at("rates"), std::string("AGP ") + (agp.version == 3 ? "3.0 rates are 4 and 8" : "2.0 rates are 1, 2 and 4"));
            agp.rates |= std::uint8_t(bit);
          }
        } else {
          agp.rates = agp.version == 3 ? 0x3 : 0x7;
        }
        agp.fast_write = a.boolean("fast_write", true);
        agp.sideband = a.boolean("sideband", true);
        agp.request_depth = std::uint8_t(a.uint("request_depth", 32, 255));
        agp.aperture_mb = std::uint32_t(a.uint("aperture_mb", 64, kAgpAperture));
        agp.cap_offset = std::uint8_t(a.uint("cap_offset", 0xA0, kAgpCapOffset));
      }
    }
    if (h.has("agp_bridge")) {
      const json& b = h.get("agp_bridge");
      // Unlike "agp", this field takes true as well as false. An object also means the bridge is
      // present, and its missing ids keep their defaults.
      if (b.is_boolean()) {
        r.host.agp_bridge = b.get<bool>();
      } else {
        Obj bo(b, "host_bridge.agp_bridge", {"vendor", "device", "config"});
        r.host.agp_bridge = true;
        if (bo.has("config")) r.host.bridge_config = ParseConfigBytes(bo.get("config"), "host_bridge.agp_bridge.config");
        r.host.bridge_vendor = std::uint16_t(bo.uint("vendor", r.host.bridge_vendor, kWord));
        r.host.bridge_device = std::uint16_t(bo.uint("device", r.host.bridge_device, kWord));
      }
    }
  }
  if (o.has("boards")) {
    const json& bs = o.get("boards");
    if (!bs.is_array()) Fail("boards", "expected a list");
    // The index goes into the path for messages and into the default name.
    for (std::size_t i = 0; i < bs.size(); ++i)
      r.boards.push_back(ParseBoard(bs[i], "boards[" + std::to_string(i) + "]", i));
  }
  if (o.has("arrays")) {
    const json& as = o.get("arrays");
    if (!as.is_array()) Fail("arrays", "expected a list");
    for (std::size_t i = 0; i < as.size(); ++i) {
      const std::string p = "arrays[" + std::to_string(i) + "]";
      Obj a(as[i], p, {"primary", "columns", "rows", "x_overlap", "y_overlap", "members"});
      hw::ArrayDesc d;
      d.primary = a.string("primary", "");
      d.columns = unsigned(a.uint("columns", 1, kGrid));
      d.rows = unsigned(a.uint("rows", 1, kGrid));
      // Overlaps have their own reader because they may be negative, which ReadUint refuses. They
      // must be JSON numbers; the string forms of other fields are not accepted.
      auto overlap = [&](const char* key) {
        if (!a.has(key)) return 0;
        const json& v = a.get(key);
        if (!v.is_number_integer()) Fail(a.at(key), "expected a whole number of pixels");
        const long long n = v.get<long long>();
        if (n < -kMaxOverlap || n > kMaxOverlap)
          Fail(a.at(key), "must be " + std::to_string(-kMaxOverlap) + " to " + std::to_string(kMaxOverlap) + " pixels");
        return int(n);
      };
      d.x_overlap = overlap("x_overlap");
      d.y_overlap = overlap("y_overlap");
      // The absent key is tested first, because get() would throw the JSON library's exception for
      // it.
      if (!a.has("members") || !a.get("members").is_array()) Fail(a.at("members"), "expected a list of board names");
      for (const json& m : a.get("members")) {
        if (!m.is_string()) Fail(a.at("members"), "expected board names");
        d.members.push_back(m.get<std::string>());
      }
      r.arrays.push_back(std::move(d));
    }
  }
  // An EDID file named relative to the rig lies beside the rig, wherever the rig is loaded from.
  if (!base.empty())
    for (auto& b : r.boards)
      for (auto& m : b.monitors)
        if (!m.edid_file.empty() && std::filesystem::path(m.edid_file).is_relative())
          m.edid_file = (base / m.edid_file).lexically_normal().string();
  // Comes after the names are joined to base, because it opens the EDID files.
  ValidateRig(r);
  // Without an explicit owner the first board owns VGA, as the system BIOS would pick it.
  bool any = false;
  for (const auto& b : r.boards) any |= b.vga;
  // Set after validation, and just when no board had the flag, so there is still at most one
  // owner.
  if (!any && !r.boards.empty()) r.boards[0].vga = true;
  return r;
}

// Reads a rig file and puts the file's name before the message of a RigError, so a fault reads as
// file, field, reason.
RigDesc LoadRig(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw RigError(file.string() + ": cannot be read");
  // Read one byte past the largest rig at most: a device or a huge file is refused, not read to its end.
  std::string text(kMaxRigFileSize + 1, '\0');
  // A file shorter than the buffer makes read() set the stream's fail state. That is the normal
  // case, so the byte count is used and not the state.
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  // A file of exactly the largest size passes; the extra byte is there to show that more follows.
  if (text.size() > kMaxRigFileSize)
    throw RigError(file.string() + ": longer than the largest rig file (" + std::to_string(kMaxRigFileSize) +
                   " bytes)");
  try {
    // A name without a directory has an empty parent path, which ParseRig would take as no base at
    // all, so "." is passed for it.
    return ParseRig(text, file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path());
  } catch (const RigError& e) {
    throw RigError(file.string() + ": " + e.what());
  }
}

// Writes a description as text for ParseRig. Optional fields are left out when they are unset or
// at the value the reader would assume, which keeps the output short.
std::string RigToJson(const RigDesc& r) {
  json j;
  j["name"] = r.name;
  j["processors"] = r.processors;
  if (r.service_pack) j["service_pack"] = r.service_pack;
  j["memory"] = {{"below_4g_mb", r.ram_below_4g_mb}, {"above_4g_mb", r.ram_above_4g_mb}};
  json h = {{"vendor", Hex(r.host.vendor)}, {"device", Hex(r.host.device)}, {"revision", r.host.revision}};
  if (r.host.agp.present) {
    const auto& a = r.host.agp;
    json rates = json::array();
    // Reverses the coding of ParseRig: bit 1 is 4 << 1 = 8x under AGP 3.0 and 1 << 1 = 2x under
    // AGP 2.0.
    for (unsigned bit = 0; bit < 3; ++bit)
      if (a.rates & (1u << bit)) rates.push_back(a.version == 3 ? 4u << bit : 1u << bit);
    h["agp"] = {{"version", a.version},          {"rates", rates},
                {"fast_write", a.fast_write},    {"sideband", a.sideband},
                {"request_depth", a.request_depth}, {"aperture_mb", a.aperture_mb},
                {"cap_offset", Hex(a.cap_offset, 2)}};
  } else {
    // The reader takes false as no AGP; leaving the field out would give the RigDesc's default
    // instead. The same holds for agp_bridge below.
    h["agp"] = false;
  }
  if (r.host.agp_bridge) {
    h["agp_bridge"] = {{"vendor", Hex(r.host.bridge_vendor)}, {"device", Hex(r.host.bridge_device)}};
    if (!r.host.bridge_config.empty()) h["agp_bridge"]["config"] = ConfigBytesToJson(r.host.bridge_config);
  } else {
    h["agp_bridge"] = false;
  }
  if (!r.host.config.empty()) h["config"] = ConfigBytesToJson(r.host.config);
  if (r.host.hub_device) h["hub_device"] = Hex(r.host.hub_device);
  j["host_bridge"] = h;
  json boards = json::array();
  for (const auto& b : r.boards) {
    json bj = {{"name", b.name}, {"chip", b.chip}, {"bus", b.bus}, {"device", b.device}, {"vga", b.vga}};
    if (b.memory_mb) bj["memory_mb"] = b.memory_mb;
    if (b.rom) bj["rom"] = std::string(hw::to_string(*b.rom));
    if (b.rom_page) bj["rom_page"] = b.rom_page;
    if (b.halved_memory) bj["halved_memory"] = true;
    if (b.cursor_mode3) bj["cursor_mode3"] = true;
    if (b.agp_rate) bj["agp_rate"] = b.agp_rate;
    // Tests whether a value is set, not whether it differs from 0, so an explicit 0 is written
    // too.
    if (b.rotation_support_level) bj["RotationSupportLevel"] = *b.rotation_support_level;
    if (b.gsetting_control) bj["GSettingControl"] = *b.gsetting_control;
    // The first entry creates the "registry" object, so a board without entries gets no such
    // field.
    for (const auto& [name, value] : b.registry) bj["registry"][name] = value;
    if (AnyCap(b.set_caps)) bj["set_caps"] = CapWordsJson(b.set_caps);
    if (AnyCap(b.unset_caps)) bj["unset_caps"] = CapWordsJson(b.unset_caps);
    if (b.capture) {
      const hw::CaptureDesc& c = *b.capture;
      json cj = {{"bus", c.bus}, {"tuner", c.tuner}, {"decoder", c.decoder}, {"decoder_id", c.decoder_id}};
      if (!c.hardware_table.empty()) cj["hardware_table"] = c.hardware_table;
      if (!c.multimedia_table.empty()) cj["multimedia_table"] = c.multimedia_table;
      // These comparisons repeat the defaults of ParseCapture and have to change with them, or a
      // left-out field would read back as something else.
      if (c.standard != "ntsc") cj["standard"] = c.standard;
      if (c.audio != "silence") cj["audio"] = c.audio;
      if (c.vip_device != 1) cj["vip_device"] = c.vip_device;
      bj["capture"] = cj;
    }
    if (!b.vip_devices.empty()) {
      json vs = json::array();
      for (const hw::VipDeviceDesc& d : b.vip_devices) {
        json dj = {{"number", d.number}, {"ids", Hex(d.ids, 8)}, {"kind", d.kind}};
        if (d.ids2) dj["ids2"] = Hex(d.ids2, 8);
        vs.push_back(dj);
      }
      bj["vip_devices"] = vs;
    }
    json ms = json::array();
    // An EDID name goes out as it stands in the description, which after ParseRig with a base is
    // the joined path and not the one first written.
    for (const auto& m : b.monitors) ms.push_back(MonitorJson(m));
    bj["monitors"] = ms;
    boards.push_back(bj);
  }
  j["boards"] = boards;
  if (!r.arrays.empty()) {
    json arrays = json::array();
    for (const auto& a : r.arrays)
      arrays.push_back({{"primary", a.primary}, {"columns", a.columns}, {"rows", a.rows}, {"x_overlap", a.x_overlap},
                        {"y_overlap", a.y_overlap}, {"members", a.members}});
    j["arrays"] = arrays;
  }
  // Indented by two spaces, with a newline at the end of the file.
  return j.dump(2) + "\n";
}

// Text for people, not read back by any function here. It resolves defaults that RigToJson leaves
// open, such as memory size and ROM kind, from the chip's preset.
std::string DescribeRig(const RigDesc& r) {
  std::ostringstream o;
  o << "rig \"" << r.name << "\": " << r.processors << " processor" << (r.processors == 1 ? "" : "s") << ", "
    << r.ram_below_4g_mb << " MB of memory below 4 GB";
  if (r.ram_above_4g_mb) o << " and " << r.ram_above_4g_mb << " MB above";
  o << "\n";
  // unsigned() makes the stream print digits; a std::uint8_t would come out as a character.
  o << "  0:0.0  host bridge " << Hex(r.host.vendor) << ":" << Hex(r.host.device) << " rev " << unsigned(r.host.revision);
  const auto& a = r.host.agp;
  if (a.present) {
    o << ", AGP " << (a.version == 3 ? "3.0" : "2.0") << " at " << Hex(a.cap_offset, 2) << " (";
    bool first = true;
    for (unsigned bit = 0; bit < 3; ++bit)
      if (a.rates & (1u << bit)) o << (first ? "" : " ") << (a.version == 3 ? 4u << bit : 1u << bit) << "x", first = false;
    if (a.fast_write) o << ", fast writes";
    if (a.sideband) o << ", sideband";
    o << "), aperture " << a.aperture_mb << " MB behind its GART";
  } else {
    o << ", no AGP";
  }
  o << "\n";
  if (r.host.agp_bridge)
    o << "  0:1.0  PCI-to-PCI bridge " << Hex(r.host.bridge_vendor) << ":" << Hex(r.host.bridge_device)
      << " to bus 1 (the AGP slot)\n";
  if (r.boards.empty()) o << "  no graphics boards\n";
  for (const auto& b : r.boards) {
    const hw::ChipPreset* p = hw::FindPreset(b.chip);
    // A description that has not been validated may name an unknown chip; its board is left out
    // because the lines below need the preset.
    if (!p) continue;
    // The preset stands in for a size of 0 and, on the next line, for an unset ROM kind.
    std::uint32_t mb = b.memory_mb ? b.memory_mb : p->default_memory_mb;
    hw::RomKind rom = b.rom ? *b.rom : p->rom;
    o << "  " << unsigned(b.bus) << ":" << unsigned(b.device) << ".0  " << b.name << ": " << p->name << " ("
      << p->description << "), device " << Hex(p->device_id);
    if (p->functions > 1) o << " and " << Hex(p->device_id_second) << " at function 1";
    o << ", family " << p->family << ", " << mb << " MB, " << hw::to_string(rom) << " ROM";
    if (b.rom_page) o << " on page " << unsigned(b.rom_page);
    if (b.vga) o << ", owns VGA";
    o << "\n";
    if (b.monitors.empty()) o << "         (no monitors)\n";
    for (const auto& m : b.monitors) {
      char line[200];
      // The size limit cuts an overlong line short, which keeps a long model name of an
      // unvalidated rig inside the buffer. The EDID file name is added outside it, as a path can
      // be long.
      std::snprintf(line, sizeof line, "         %-5s %-14s %ux%u at %u Hz, %ux%u mm",
                    std::string(hw::to_string(m.output)).c_str(), m.model.c_str(), m.width, m.height, m.refresh,
                    m.width_mm, m.height_mm);
      o << line;
      if (!m.edid_file.empty()) o << ", EDID from " << m.edid_file;
      // The register comes from the chip's own numbers where it has them. 0 means the output has
      // no DDC lines, and then nothing is said; a register with DDC switched off prints "no DDC"
      // in the next branch, which still sees reg.
      if (std::uint32_t reg = hw::ddc::RegisterFor(m.output, p->crt_ddc_register, p->dfpx_ddc_register); reg && m.ddc) {
        o << ", DDC line " << hw::ddc::LineForRegister(reg) << " (GPIO register " << reg << ")";
        if (m.ddc_address != 0xA0) o << " at " << Hex(m.ddc_address, 2);
        if (m.ddc_stretch_us) o << " holding the clock " << m.ddc_stretch_us << " us";
      } else if (reg) {
        o << ", no DDC";
      }
      if (m.output == hw::Output::Tv) o << (m.pal ? ", PAL" : ", NTSC") << (m.svideo ? ", S-video" : ", composite");
      if (m.lid_closed) o << ", lid closed";
      if (m.dual_link) o << ", both TMDS links";
      if (m.sense_settling) o << ", its load sensed only after " << unsigned(m.sense_settling) << " strobes";
      if (!m.connected) o << ", unplugged";
      o << "\n";
    }
  }
  for (const auto& a : r.arrays) {
    o << "  array on " << a.primary << ": " << a.columns << " x " << a.rows << " boards (";
    for (std::size_t i = 0; i < a.members.size(); ++i) o << (i ? ", " : "") << a.members[i];
    o << "), overlap x " << a.x_overlap << ", y " << a.y_overlap << " pixels, one desktop\n";
  }
  return o.str();
}

}  // namespace sim::machine

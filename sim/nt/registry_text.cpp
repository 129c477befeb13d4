// The registry as REGEDIT4 text.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "nt/registry.h"
#include "nt/registry_impl.h"
#include "nt/rtl_text.h"

namespace sim::nt {

namespace {

constexpr std::size_t kWrapColumn = 80;  // no hex line, its "\" included, goes past this column

// ---- writing ----

std::string Quote(std::u16string_view s) {
  // Only the backslash and the quote are escaped, the same two that ReadQuoted accepts, so C:\a is
  // written "C:\\a". Walking bytes is enough: every byte of a multi-byte UTF-8 sequence is 0x80 or
  // above and cannot be taken for either character.
  std::string out = "\"";
  for (char c : ToUtf8(s)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A REG_SZ that the quoted form holds exactly: whole units, one terminator at the end, no control characters.
bool PlainString(const std::vector<std::uint8_t>& d, std::u16string* text) {
  // Too short for a terminator, or half a unit left over: WriteValue then falls back to hex(1):,
  // which keeps the exact bytes.
  if (d.size() < 2 || d.size() % 2) return false;
  std::u16string s;
  for (std::size_t i = 0; i < d.size(); i += 2) s += static_cast<char16_t>(d[i] | (d[i + 1] << 8));
  if (s.back() != 0) return false;
  // The terminator is dropped here because ParseValue adds it back on loading. A zero still inside
  // the text is caught by the test below, since 0 is less than 0x20.
  s.pop_back();
  for (char16_t c : s)
    if (c < 0x20) return false;
  *text = std::move(s);
  return true;
}

// The prefix (name and "hex:") comes in by value and then serves as the buffer for the current
// line. Empty data therefore writes just the prefix.
void WriteHex(std::string& out, std::string line, const std::vector<std::uint8_t>& d) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < d.size(); ++i) {
    // The test runs before each byte, so a long name can push even the first one to the next line.
    // After "Long"=hex: (11 characters) 22 bytes bring the line to 77, and 77 + 4 passes 80, so it
    // breaks there. A continuation line starts at 2 and holds 25 bytes.
    if (line.size() + 3 + 1 > kWrapColumn) {  // "xx," and the continuation mark
      out += line;
      out += "\\\n";
      line = "  ";
    }
    line += kDigits[d[i] >> 4];
    line += kDigits[d[i] & 15];
    if (i + 1 < d.size()) line += ',';
  }
  out += line;
  out += '\n';
}

// Picks the readable form only where it reproduces type and bytes exactly. A REG_DWORD of two
// bytes is written hex(4):01,02, because dword: would load it back as four.
void WriteValue(std::string& out, const RegValue& v) {
  std::string line = v.name.empty() ? "@=" : Quote(v.name) + "=";
  std::u16string text;
  char buf[32];
  if (v.type == REG_SZ && PlainString(v.data, &text)) {
    out += line + Quote(text) + "\n";
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    // The data is little-endian: 2a 00 00 00 gives 0x2a. The cast on the top byte keeps the shift
    // out of an int's sign bit.
    std::uint32_t x = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x\n", x);
    out += line + buf;
  } else if (v.type == REG_BINARY) {
    WriteHex(out, line + "hex:", v.data);
  } else {
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    WriteHex(out, line + buf, v.data);
  }
}

// A key without values still gets its header, which is how empty keys survive a save and load.
void WriteSection(std::string& out, const std::string& path, const RegKey* k) {
  out += "[" + path + "]\n";
  for (const auto& v : k->values) WriteValue(out, v);
  out += '\n';
}

// Writes a key before its subkeys. With self false, as for the roots, the key's own section
// appears only if it holds values.
void WriteTree(std::string& out, const std::string& path, const RegKey* k, bool self, const RegKey* skip) {
  // Returning before the loop leaves out everything below a volatile key as well.
  if (k->is_volatile) return;
  if (self || !k->values.empty()) WriteSection(out, path, k);
  // skip is compared by address and is passed on as nullptr, so it can leave out only a direct
  // child of the starting key.
  for (const auto& s : k->subkeys)
    if (s.get() != skip) WriteTree(out, path + "\\" + ToUtf8(s->name), s.get(), true, nullptr);
}

// ---- reading ----

struct Op {
  // Ops are kept in text order; load_text applies them only after the whole text has parsed.
  enum Kind { kKey, kDeleteKey, kSet, kDeleteValue } kind;
  std::u16string path;  // kKey, kDeleteKey
  RegValue value;       // kSet (name, type, data), kDeleteValue (name)
};

// The lines are views into the text given to Parse, which must outlive them. ReadHexList also
// moves the current line, so errors and the main loop in Parse both follow it.
struct Parser {
  std::vector<std::string_view> lines;
  std::size_t at = 0;  // index of the current line
  RegLoadResult error;

  // Returns false so that a caller can report and leave in one statement. The index counts from 0,
  // the reported line from 1.
  bool fail(const std::string& why) {
    error.line = static_cast<unsigned>(at + 1);
    error.error = "line " + std::to_string(at + 1) + ": " + why;
    return false;
  }
};

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string at s (which starts with '"'); leaves s after the closing quote.
bool ReadQuoted(Parser& p, std::string_view& s, std::u16string* out, const char* what) {
  std::string raw;
  std::size_t i = 1;
  for (;; ++i) {
    if (i >= s.size()) return p.fail(std::string("unterminated ") + what);
    char c = s[i];
    if (c == '"') break;
    if (c == '\\') {
      // A backslash at the end of the line, or before any other character, is refused; a string
      // with control characters is written in hex instead.
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"'))
        return p.fail(std::string("bad escape in ") + what + " (only \\\\ and \\\" are allowed)");
      c = s[++i];
    }
    raw += c;
  }
  s.remove_prefix(i + 1);
  if (!FromUtf8(raw, out)) return p.fail(std::string(what) + " is not valid UTF-8");
  return true;
}

// Joins all continuation lines first and splits at the commas afterwards, so an error in a byte
// names the last line of the list.
bool ReadHexList(Parser& p, std::string_view body, std::vector<std::uint8_t>* out) {
  std::string joined;
  for (;;) {
    // Trimming comes before the look for the backslash, so blanks after it do not hide the
    // continuation.
    body = TrimRight(body);
    if (body.empty() || body.back() != '\\') {
      joined += body;
      break;
    }
    body.remove_suffix(1);
    joined += body;
    if (p.at + 1 >= p.lines.size()) return p.fail("hex list continues past the end of the text");
    body = TrimLeft(p.lines[++p.at]);
  }
  std::string_view rest = joined;
  out->clear();
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = TrimRight(TrimLeft(rest.substr(0, comma)));
    bool last = comma == std::string_view::npos;
    // A bare "01," empties rest and ends the loop by itself. This test covers blanks left after
    // the last comma.
    if (item.empty() && last && !out->empty()) break;  // a trailing comma
    // One digit is enough, so "1" gives 0x01. "100" and the gap in "01,,02" are refused.
    if (item.empty() || item.size() > 2) return p.fail("bad byte '" + std::string(item) + "' in hex list");
    int v = 0;
    for (char c : item) {
      int d = HexDigit(c);
      if (d < 0) return p.fail("bad byte '" + std::string(item) + "' in hex list");
      v = v * 16 + d;
    }
    if (out->size() >= kMaxValueBytes) return p.fail("value longer than the registry allows");
    out->push_back(static_cast<std::uint8_t>(v));
    if (last) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}

// The caller has checked that s starts with '@' or a quote. '@' leaves the name empty, which is
// the default value, the same as "".
bool ParseValue(Parser& p, std::string_view s, Op* op) {
  std::u16string name;
  if (s[0] == '@') {
    s.remove_prefix(1);
  } else if (!ReadQuoted(p, s, &name, "value name")) {
    return false;
  }
  if (!ValidValueName(name)) return p.fail("value name too long or holding control characters");
  s = TrimLeft(s);
  if (s.empty() || s[0] != '=') return p.fail("expected '=' after the value name");
  s = TrimLeft(s.substr(1));
  op->value.name = std::move(name);
  if (TrimRight(s) == "-") {
    op->kind = Op::kDeleteValue;
    return true;
  }
  op->kind = Op::kSet;
  auto& v = op->value;
  if (!s.empty() && s[0] == '"') {
    std::u16string text;
    if (!ReadQuoted(p, s, &text, "string")) return false;
    if (!TrimRight(s).empty()) return p.fail("text after the closing quote");
    // Measures the stored size: two bytes per unit and two for the terminator.
    if (text.size() * 2 + 2 > kMaxValueBytes) return p.fail("value longer than the registry allows");
    v.type = REG_SZ;
    for (char16_t c : text)
      v.data.insert(v.data.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)});
    v.data.insert(v.data.end(), {0, 0});
    return true;
  }
  if (s.starts_with("dword:")) {
    auto digits = TrimRight(s.substr(6));
    if (digits.empty() || digits.size() > 8) return p.fail("dword needs 1 to 8 hex digits");
    std::uint32_t x = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return p.fail("dword needs 1 to 8 hex digits");
      x = x * 16 + static_cast<std::uint32_t>(d);
    }
    v.type = REG_DWORD;
    // Lowest byte first: dword:1F is stored as 1f 00 00 00.
    v.data = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x >> 16),
              static_cast<std::uint8_t>(x >> 24)};
    return true;
  }
  if (s.starts_with("hex:")) {
    v.type = REG_BINARY;
    return ReadHexList(p, s.substr(4), &v.data);
  }
  if (s.starts_with("hex(")) {
    auto close = s.find("):");
    // The digits start at index 4, so close == 4 means none and close > 12 means more than eight.
    // For "hex(b):" close is 5 and the type is 0x0b.
    if (close == std::string_view::npos || close == 4 || close > 12) return p.fail("bad hex(type): prefix");
    std::uint64_t type = 0;
    for (char c : s.substr(4, close - 4)) {
      int d = HexDigit(c);
      if (d < 0) return p.fail("bad hex(type): prefix");
      type = type * 16 + static_cast<std::uint64_t>(d);
    }
    if (type > 0xFFFFFFFFu) return p.fail("value type beyond 32 bits");
    v.type = static_cast<ULONG>(type);
    return ReadHexList(p, s.substr(close + 2), &v.data);
  }
  return p.fail("unrecognised value data (expected \"...\", dword:, hex: or hex(type):)");
}

// Checks the whole text and fills ops without touching the registry. The first error ends the
// loop.
bool Parse(std::string_view text, std::vector<Op>* ops, RegLoadResult* result) {
  Parser p;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    p.lines.push_back(line);
    // A final newline adds no empty line, because the loop ends once text is used up.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (p.lines.empty() || TrimRight(p.lines[0]) != "REGEDIT4") {
    p.fail("expected the header REGEDIT4");
    *result = p.error;
    return false;
  }
  // Tracks whether a value may stand here. load_text relies on it: a value op reaches it only
  // after a kKey op with no kDeleteKey in between.
  enum { kNone, kKey, kDeleted } section = kNone;
  for (p.at = 1; p.at < p.lines.size(); ++p.at) {
    auto s = TrimLeft(p.lines[p.at]);
    if (TrimRight(s).empty() || s[0] == ';') continue;
    if (s[0] == '[') {
      s = TrimRight(s);
      // A lone "[" fails here too, since its last character is '['. That keeps the size() - 2
      // below from wrapping around.
      if (s.back() != ']') {
        p.fail("section without its closing ']'");
        break;
      }
      auto inner = s.substr(1, s.size() - 2);
      bool del = !inner.empty() && inner[0] == '-';
      if (del) inner.remove_prefix(1);
      Op op{del ? Op::kDeleteKey : Op::kKey, {}, {}};
      std::vector<std::u16string> comps;
      if (!FromUtf8(inner, &op.path)) {
        p.fail("key path is not valid UTF-8");
        break;
      }
      if (!NT_SUCCESS(SplitRegistryPath(op.path, false, &comps)) || comps.empty() ||
          (!EqualNoCase(comps[0], u"Machine") && !EqualNoCase(comps[0], u"User"))) {
        p.fail("bad key path '" + std::string(inner.substr(0, 80)) + (inner.size() > 80 ? "...'" : "'"));
        break;
      }
      // HKEY_CURRENT_USER has two components, User and kCurrentUser, yet counts as a root and
      // cannot be deleted.
      bool root = comps.size() == 1 ||
                  (comps.size() == 2 && EqualNoCase(comps[0], u"User") && EqualNoCase(comps[1], kCurrentUser));
      if (del && root) {
        p.fail("a root key cannot be deleted");
        break;
      }
      section = del ? kDeleted : kKey;
      ops->push_back(std::move(op));
      continue;
    }
    if (s[0] == '"' || s[0] == '@') {
      if (section == kNone) {
        p.fail("value before the first key");
        break;
      }
      if (section == kDeleted) {
        p.fail("value in a deleted key's section");
        break;
      }
      Op op{Op::kSet, {}, {}};
      // A hex list moves p.at to its last line, so the loop's increment goes on right after it.
      if (!ParseValue(p, s, &op)) break;
      ops->push_back(std::move(op));
      continue;
    }
    p.fail("unexpected text '" + std::string(TrimRight(s).substr(0, 40)) + "'");
    break;
  }
  *result = p.error;
  return p.error.ok();
}

}  // namespace

// The lock is held for the whole walk, so the text shows one state of the tree. The current user's
// key is written under its own root and therefore skipped under HKEY_USERS.
std::string Registry::save_text() const {
  std::lock_guard lock(impl_->mu);
  std::string out = "REGEDIT4\n\n";
  WriteTree(out, "HKEY_LOCAL_MACHINE", impl_->machine, false, nullptr);
  WriteTree(out, "HKEY_CURRENT_USER", impl_->current_user, false, nullptr);
  WriteTree(out, "HKEY_USERS", impl_->users, false, impl_->current_user);
  return out;
}

RegLoadResult Registry::load_text(std::string_view text, LoadMode mode) {
  std::vector<Op> ops;
  RegLoadResult result;
  if (!Parse(text, &ops, &result)) return result;
  std::lock_guard lock(impl_->mu);
  // Clearing waits until Parse has accepted everything, so bad text leaves the old tree in place.
  if (mode == LoadMode::Replace) impl_->clear_tree();
  RegKey* key = nullptr;
  for (auto& op : ops) {
    switch (op.kind) {
      case Op::kKey:
        // Cannot fail: the path was checked while parsing and failures are not applied to loading.
        impl_->find_or_create(op.path, false, false, &key);
        break;
      case Op::kDeleteKey: {
        std::vector<std::u16string> comps;
        SplitRegistryPath(op.path, false, &comps);
        // A key that does not exist is passed over. The current key is then reset, as it may have
        // been inside the removed tree.
        if (RegKey* k = impl_->walk(comps)) impl_->remove_tree(k);
        key = nullptr;
        break;
      }
      case Op::kSet:
        impl_->set(key, op.value.name, op.value.type, std::move(op.value.data));
        break;
      case Op::kDeleteValue:
        impl_->erase_value(key, op.value.name);
        break;
    }
  }
  return result;
}

RegLoadResult Registry::load_file(const std::filesystem::path& file, LoadMode mode) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {0, "cannot read " + file.string()};
  std::ostringstream ss;
  ss << in.rdbuf();
  RegLoadResult r = load_text(ss.str(), mode);
  if (!r.ok()) r.error = file.string() + ": " + r.error;
  return r;
}

// Writes a temporary file beside the target and then renames it over, so a failed write leaves the
// existing file as it was.
bool Registry::save_file(const std::filesystem::path& file, std::string* error) const {
  std::string text = save_text();
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The flush brings out buffered write errors before the rename. The block closes the stream
    // before that as well.
    if (!out || !out.flush()) {
      if (error) *error = "cannot write " + tmp.string();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    // The message is built first because remove reuses ec.
    if (error) *error = "cannot replace " + file.string() + ": " + ec.message();
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace sim::nt

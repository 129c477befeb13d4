// Rig files through the rig reader: the embedded rigs written out, then changed (a value replaced by one a
// field must refuse, of the wrong kind or beyond what a number holds; a key dropped, added or given twice;
// bytes of the text changed). A rig is read and comes back the same when written again, or it is refused
// with a RigError that names where, in the reader's own words; nothing else may come out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz.h"
#include "machine/rig.h"
#include "machine/rig_library.h"

const fuzz::Program fuzz::kProgram{"rig_fuzz", 20000, "rig files through the rig reader"};

namespace {

using nlohmann::json;

// What a value may be replaced with, as JSON text.
const std::vector<std::string> kTokens = {
    "0", "1", "-1", "2", "32", "33", "255", "256", "4096", "65536", "4294967295", "4294967296",
    "18446744073709551615", "18446744073709551616", "1e500", "-1e500", "1e-500", "2.5", "4.0", "-0",
    "\"0x10\"", "\"0x\"", "\"-1\"", "\" 4\"", "\"+4\"", "\"0xFFFFFFFFFFFFFFFFF\"", "\"\"", "\"crt\"", "\"zel-d2\"",
    "\"1024x768@60\"", "\"99999x1@1\"", "\"../../x\"", "true", "false", "null", "[]", "{}", "[1, 2, 3]",
    "{\"x\": 1}", "\"" + std::string(300, 'A') + "\""};
const std::vector<std::string> kKeys = {"name", "chip", "bus", "device", "monitors", "output", "mode", "processors",
                                        "memory", "arrays", "members", "columns", "x_overlap", "agp", "rates",
                                        "unknown_key", "size_mm", "registry", "capture", "vip_devices", "set_caps"};
constexpr char kMark[] = "\x01mark\x01";

// Every value of a document with a way to reach it.
void Collect(json& j, std::vector<json*>& out) {
  out.push_back(&j);
  if (j.is_object() || j.is_array())
    for (auto& v : j) Collect(v, out);
}

std::string Changed(fuzz::Rng& rng, const std::string& seed) {
  json doc = json::parse(seed);
  std::vector<json*> values;
  Collect(doc, values);
  std::string token;
  json* at = values[rng.below(values.size())];
  switch (rng.below(4)) {
    case 0:  // a value replaced (spliced in as text: the reader sees the token as written)
      token = kTokens[rng.below(kTokens.size())];
      *at = kMark;
      break;
    case 1:  // a key dropped
      if (at->is_object() && !at->empty()) {
        auto it = at->begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng.below(at->size())));
        at->erase(it);
      }
      break;
    case 2:  // a key added
      if (at->is_object()) (*at)[kKeys[rng.below(kKeys.size())]] = kMark, token = kTokens[rng.below(kTokens.size())];
      break;
    default:  // an element added to a list
      if (at->is_array()) at->push_back(kMark), token = kTokens[rng.below(kTokens.size())];
      break;
  }
  std::string text = doc.dump(rng.chance(2) ? -1 : 2);
  if (const auto mark = text.find(std::string("\"") + kMark + "\""); mark != std::string::npos)
    text.replace(mark, std::char_traits<char>::length(kMark) + 2, token);
  // A key given twice: the first object's first key written again.
  if (rng.chance(16))
    if (const auto brace = text.find("{\""); brace != std::string::npos)
      if (const auto colon = text.find(':', brace); colon != std::string::npos)
        text.insert(brace + 1, text.substr(brace + 1, colon - brace) + " 0, ");
  if (rng.chance(4)) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes = fuzz::Mutated(rng, std::move(bytes), sim::machine::kMaxRigFileSize);
    text.assign(bytes.begin(), bytes.end());
  }
  return text;
}

TEST(RigFuzz, EveryFileIsReadBackTheSameOrRefusedNamingWhere) {
  std::vector<std::string> seeds;
  for (const sim::machine::EmbeddedRig& e : sim::machine::EmbeddedRigs())
    seeds.push_back(sim::machine::RigToJson(*sim::machine::FindEmbeddedRig(e.name)));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("rig_fuzz." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  fuzz::Rng rng(fuzz::Opts().seed);
  std::uint64_t read = 0, refused = 0;
  for (std::uint64_t i = 0; i < fuzz::Opts().count; ++i) {
    const std::string text = Changed(rng, seeds[rng.below(seeds.size())]);
    if (fuzz::Opts().verbose) std::printf("%llu: %s\n", static_cast<unsigned long long>(i), text.c_str());
    SCOPED_TRACE("input " + std::to_string(i) + ":\n" + text);
    try {
      const sim::hw::RigDesc r = sim::machine::ParseRig(text);
      const std::string written = sim::machine::RigToJson(r);
      ASSERT_EQ(sim::machine::RigToJson(sim::machine::ParseRig(written)), written) << "a rig read is not written back the same";
      ++read;
      if (fuzz::Opts().verbose) std::printf("  read\n");
    } catch (const sim::machine::RigError& e) {
      const std::string message = e.what();
      if (fuzz::Opts().verbose) std::printf("  refused: %s\n", message.c_str());
      ASSERT_FALSE(message.empty());
      ASSERT_EQ(message.find("json.exception"), std::string::npos) << "the parser's own words: " << message;
      ++refused;
    } catch (const std::exception& e) {
      FAIL() << "not a RigError: " << e.what();
    }
    // Now and then as a file: the message starts with the file's name.
    if (i % 64 == 0) {
      const std::filesystem::path file = dir / "rig.json";
      std::ofstream(file, std::ios::binary) << text;
      try {
        sim::machine::LoadRig(file);
      } catch (const sim::machine::RigError& e) {
        ASSERT_EQ(std::string(e.what()).rfind(file.string() + ": ", 0), 0u) << e.what();
      }
    }
  }
  std::filesystem::remove_all(dir);
  fuzz::Summary(std::to_string(read) + " read and written back the same, " + std::to_string(refused) +
                " refused naming where");
}

}  // namespace

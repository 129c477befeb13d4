// The embedded rigs: each is a valid rig that survives JSON and boots; a name on the command line is an
// embedded rig or a rig file, and anything else is told what there is.
#include "machine/rig_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "hw/config.h"
#include "machine/machine.h"
#include "machine/rig.h"

namespace sim::machine {
namespace {

// Walks the table from EmbeddedRigs() and holds its entries against FindEmbeddedRig, the JSON
// writer and reader, and a Machine built from the description. The second test then sends a file
// path, an embedded name and an unknown name through ResolveRig, and reads the RigError text for
// the last. The two tests share no state; the second keeps its files in a temp directory of its
// own.
TEST(RigLibrary, EveryEmbeddedRigIsARigFileThatBoots) {
  std::set<std::string> names;
  for (const EmbeddedRig& e : EmbeddedRigs()) {
    SCOPED_TRACE(std::string(e.name));
    EXPECT_TRUE(names.insert(std::string(e.name)).second) << "listed twice";
    EXPECT_FALSE(e.summary.empty());
    std::optional<hw::RigDesc> rig = FindEmbeddedRig(e.name);
    ASSERT_TRUE(rig.has_value());
    EXPECT_EQ(rig->name, e.name);
    ASSERT_FALSE(rig->boards.empty());
    const std::string text = RigToJson(*rig);
    // The descriptions are compared as text: writing, reading and writing again must reproduce it,
    // so a value the reader loses shows up.
    EXPECT_EQ(RigToJson(ParseRig(text)), text);
    Machine m(*rig);
    EXPECT_EQ(m.pc().chip_count(), rig->boards.size());
    EXPECT_TRUE(m.memory_placed());
  }
  EXPECT_TRUE(names.count("default"));
  EXPECT_EQ(RigToJson(*FindEmbeddedRig("default")), RigToJson(hw::DefaultRig()));
}

TEST(RigLibrary, ANameIsAnEmbeddedRigOrARigFile) {
  // The process id keeps test runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("tessivo_riglib_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "mine.json";
  // The unnamed stream closes at the end of this statement, so the file is complete before
  // ResolveRig opens it.
  std::ofstream(file) << R"({"name": "mine", "boards": [{"chip": "zel-s1", "device": 9}]})";
  EXPECT_EQ(ResolveRig(file.string()).name, "mine");
  EXPECT_EQ(RigShortName(file.string()), "mine");
  EXPECT_EQ(ResolveRig("single").name, "single");
  EXPECT_EQ(RigShortName("single"), "single");
  try {
    ResolveRig("nosuchrig");
    ADD_FAILURE() << "an unknown name was accepted";
  } catch (const RigError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("\"nosuchrig\" is neither an embedded rig"), std::string::npos) << what;
    for (const EmbeddedRig& r : EmbeddedRigs()) EXPECT_NE(what.find(std::string(r.name)), std::string::npos) << what;
  }
  // The second "boards" key is the fault; the expected message puts the file name before the
  // field.
  std::ofstream(dir / "bad.json") << R"({"boards": [{"chip": "zel-s1", "device": 9}], "boards": []})";
  try {
    ResolveRig((dir / "bad.json").string());
    ADD_FAILURE() << "a bad rig file was accepted";
  } catch (const RigError& e) {
    EXPECT_NE(std::string(e.what()).find("bad.json: boards: given twice"), std::string::npos) << e.what();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim::machine

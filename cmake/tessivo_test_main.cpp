// The main of every test binary. Several test files are compiled into one binary, which CTest runs whole;
// --tessivo_only=<source file> keeps the tests defined in that file (and, where --gtest_filter is given
// too, those of them it matches). An empty value keeps every test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host_allocator.h"

// The kernel stand-in's report of a run token taken from an actor that broke its rule (absent from a
// binary without the kernel).
extern "C" void TessivoOnRunTokenFallback(void (*report)(const char* line)) __attribute__((weak));

namespace {

// A test during which the keeper had to take a machine's run token from a thread waiting or spinning in the
// host fails: its run was not repeatable. The keeper reports only after 20 ms asleep in the host or a
// second of the thread's own processor time with no progress, which no host load produces in code that
// keeps the rule. TESSIVO_ALLOW_TOKEN_FALLBACK=1 leaves the line on stderr only.
void FailOnFallback(const char* line) { ADD_FAILURE() << line; }

// The test framework's filter syntax: ':'-separated patterns with '*' and '?', the negative ones after '-'.
bool glob(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= name.size(); ++i)
      if (glob(pattern.substr(1), name.substr(i))) return true;
    return false;
  }
  if (name.empty()) return false;
  return (pattern[0] == '?' || pattern[0] == name[0]) && glob(pattern.substr(1), name.substr(1));
}

bool any_of(std::string_view patterns, std::string_view name) {
  while (true) {
    size_t end = patterns.find(':');
    if (glob(patterns.substr(0, end), name)) return true;
    if (end == std::string_view::npos) return false;
    patterns.remove_prefix(end + 1);
  }
}

bool matches(std::string_view filter, std::string_view name) {
  size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  if (!any_of(positive, name)) return false;
  return dash == std::string_view::npos || !any_of(filter.substr(dash + 1), name);
}

// Files the tests write under the framework's temporary directory (screenshots, machine directories) go
// into a directory of this process's own, so two runs at once (two checkouts, two binaries) never share
// a file. A caller's TEST_TMPDIR is kept, and so is what a death test's child inherits. The directory
// goes with the process unless a test failed (its mismatch pictures are there).
struct OwnTempDir {
  std::string path;
  bool keep = false;
  OwnTempDir() {
    const char* given = std::getenv("TEST_TMPDIR");
    if (given && *given) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "tessivo-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    path = pattern;
    setenv("TEST_TMPDIR", path.c_str(), 1);
  }
  ~OwnTempDir() {
    std::error_code ignored;
    if (!path.empty() && !keep) std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  tessivo::KeepFreedHostMemory();
  OwnTempDir temp;
  testing::InitGoogleTest(&argc, argv);
  constexpr std::string_view flag = "--tessivo_only=";
  std::string only;
  bool limited = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, flag.size()) == flag) {
      only = arg.substr(flag.size());
      limited = !only.empty();
    } else {
      std::fprintf(stderr, "unknown argument '%s'\n", argv[i]);
      return 2;
    }
  }
  if (limited) {
    const std::string filter = GTEST_FLAG_GET(filter);
    std::string kept;
    size_t in_file = 0;
    const testing::UnitTest& all = *testing::UnitTest::GetInstance();
    for (int s = 0; s < all.total_test_suite_count(); ++s) {
      const testing::TestSuite& suite = *all.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const testing::TestInfo& test = *suite.GetTestInfo(t);
        if (only != test.file()) continue;
        ++in_file;
        const std::string name = std::string(test.test_suite_name()) + "." + test.name();
        if (!matches(filter, name)) continue;
        if (!kept.empty()) kept += ':';
        kept += name;
      }
    }
    if (in_file == 0) {
      std::fprintf(stderr, "no test is defined in '%s'\n", only.c_str());
      return 2;
    }
    // Nothing of the file matched the caller's filter: run nothing, as the framework would.
    GTEST_FLAG_SET(filter, kept.empty() ? std::string("-*") : kept);
  }
  const char* allow = std::getenv("TESSIVO_ALLOW_TOKEN_FALLBACK");
  if (TessivoOnRunTokenFallback && !(allow && *allow && std::string_view(allow) != "0"))
    TessivoOnRunTokenFallback(&FailOnFallback);
  const int result = RUN_ALL_TESTS();
  if (result != 0 && !temp.path.empty()) {
    temp.keep = true;
    std::fprintf(stderr, "the files this run wrote are kept in %s\n", temp.path.c_str());
  }
  return result;
}

// The legacy ROM's init tables run on a chip: writes land in order, waits give up after their counts.
#include <gtest/gtest.h>

#include "cail_fixture.h"

namespace cail_test {
namespace {}  // namespace
}  // namespace cail_test

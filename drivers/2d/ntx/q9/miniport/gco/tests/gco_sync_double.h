// What the tests of the controller object see of the synchronize-execution calls it makes: a watcher,
// when set, is told when each synchronized routine starts and ends.
#pragma once

#include "gco/gco.h"

namespace gco_test {

struct SyncWatch {
  virtual ~SyncWatch() = default;
  virtual void Enter(ULONG priority) = 0;
  virtual void Leave() = 0;
};
// The watcher of the synchronize calls that follow (null: none).
void WatchSync(SyncWatch* watch);

}  // namespace gco_test

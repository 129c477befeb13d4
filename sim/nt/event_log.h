// The system event log (entries written through the video port's error-log call).
#pragma once

namespace sim::nt {

class EventLog {
 public:
  EventLog();
};

}  // namespace sim::nt

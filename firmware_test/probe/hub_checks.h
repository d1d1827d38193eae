// recordpost in a real firmware: records logged with LogData come back
// through GetNextRecord with their headers and raw data, and filter drivers
// with real events are signalled in registration order and drain the log
// from their resume points, also when a notification logs a record or
// unregisters its own filter.
#pragma once

void RunHubChecks();

// Runs a program on the driver, under a substitute firmware of its own, and on
// the reference model, and compares the two after every step: the trace of
// results, signals and notifications, then everything callers can observe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "recordpost/hub_instance.h"
#include "test_support/hub_model/hub_model.h"
#include "test_support/hub_model/hub_program.h"

namespace hub_model {

// The driver's hub in the model's terms: its records in RecordList order and
// its registered filters in FilterList order, KeyOf naming their events.
// LiveBlocks: the pool blocks the firmware counts as held. The first
// RecordsFrom records are left out.
HubState ObserveHub(const HUB_INSTANCE &Hub, const std::function<EventKey(EFI_EVENT)> &KeyOf, size_t LiveBlocks,
                    size_t RecordsFrom = 0);

struct Agreement {
  // Empty when both sides agreed after every step; otherwise the first step
  // where they did not, with what each side did in it.
  std::string Difference;
  // Calls that notification scripts made on the driver side.
  size_t NestedCalls = 0;
};

// Must run while no other substitute firmware is live: it starts its own.
Agreement RunOnDriverAndModel(const Program &P);

}  // namespace hub_model

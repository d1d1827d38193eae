// The recordpost tests' fixtures: test_support's hub rig (a hub on a fresh
// substitute firmware, with filter events whose notifications note when
// they run and may call back into the hub) as a GoogleTest fixture, and the
// GUIDs and classes the tests log under.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recordpost/hub_instance.h"
#include "substitute/guid.h"
#include "substitute/substitute_firmware.h"
#include "test_support/hub_rig.h"

namespace hub_test {

using substitute::SameGuid;
using substitute::Service;
using NextResult = test_support::HubRig::NextResult;
inline EFI_DATA_RECORD_HEADER *const kUnwrittenRecord = test_support::HubRig::kUnwrittenRecord;

constexpr EFI_GUID kZeroGuid = {};
// The rig's own record GUID and producer: what Log uses unless told otherwise.
constexpr EFI_GUID kGuidA = test_support::HubRig::kRecordGuid;
constexpr EFI_GUID kProducer = test_support::HubRig::kProducer;
constexpr EFI_GUID kGuidB = {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
// kGuidA but for its last byte.
constexpr EFI_GUID kGuidANearly = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x02}};

constexpr uint64_t kData = EFI_DATA_RECORD_CLASS_DATA;
constexpr uint64_t kError = EFI_DATA_RECORD_CLASS_ERROR;

// A hub not started yet: firmware settings that start-up reads are made
// before StartHub.
class HubTest : public ::testing::Test, public test_support::HubRig {};

// The common case: a hub already started, counter seeded with 0.
class StartedHubTest : public HubTest {
 protected:
  void SetUp() override {
    Firmware.InjectFailure(Service::GetNextHighMonotonicCount, 1, EFI_UNSUPPORTED);
    ASSERT_EQ(StartHub(), EFI_SUCCESS);
    ASSERT_NE(Hub, nullptr);
    Firmware.ClearCallLog();
  }
};

}  // namespace hub_test

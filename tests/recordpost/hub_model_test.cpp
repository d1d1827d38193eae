// Long random programs of the four operations, with notification scripts
// that call back into the hub, run on the driver under the substitute
// firmware and on the reference model; after every step the two must agree.
#include <gtest/gtest.h>

#include <ostream>

#include "test_support/hub_model/hub_comparison.h"

namespace hub_model {
namespace {

struct ModelCase {
  uint64_t Seed;
  uint32_t HighCount;
  EFI_STATUS HighCountStatus;
};

void PrintTo(const ModelCase &Case, std::ostream *Out) {
  *Out << "seed " << Case.Seed;
  if (EFI_ERROR(Case.HighCountStatus)) {
    *Out << ", no high count";
  } else {
    *Out << ", high count " << Case.HighCount;
  }
}

class HubModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(HubModelTest, DriverAgreesWithTheModelOverARandomProgram) {
  const ModelCase &Case = GetParam();
  Agreement Result = RunOnDriverAndModel(RandomProgram(Case.Seed, Case.HighCount, Case.HighCountStatus, 1500));
  EXPECT_EQ(Result.Difference, "") << "seed " << Case.Seed;
  // A program whose notifications never called back would prove little.
  EXPECT_GT(Result.NestedCalls, 10u) << "seed " << Case.Seed;
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, HubModelTest, ::testing::ValuesIn([] {
                           std::vector<ModelCase> Cases;
                           for (uint64_t Seed = 1; Seed <= 40; ++Seed) {
                             Cases.push_back(Seed % 3 == 0   ? ModelCase{Seed, 0, EFI_UNSUPPORTED}
                                             : Seed % 3 == 1 ? ModelCase{Seed, static_cast<uint32_t>(Seed), EFI_SUCCESS}
                                                             : ModelCase{Seed, 0, EFI_SUCCESS});
                           }
                           return Cases;
                         }()),
                         [](const auto &Info) { return "Seed" + std::to_string(Info.param.Seed); });

}  // namespace
}  // namespace hub_model

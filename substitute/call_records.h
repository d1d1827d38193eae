// What the substitute firmware records of each call: the services it
// answers (Service), one record type per service holding the call's
// arguments, and CallRecord, one entry of the call log. All of it is made
// from the rows of service_list.h.
#pragma once

#include <cstdint>
#include <variant>

#include "support/efi/block_io.h"
#include "support/efi/system_table.h"

namespace substitute {

// The services, then the transfers of a RamBlockDevice, which are logged,
// hooked and made to fail like the services so that they interleave with
// them in the log.
enum class Service {
#define SUBSTITUTE_SERVICE(Table, Result, Name, Fields) Name,
#define SUBSTITUTE_TRANSFER(Name, Fields) Name,
#include "substitute/service_list.h"
  Count
};

const char *ServiceName(Service Which);

// The arguments of one call, one record type per service, each field named
// as the service's parameter (call::OpenProtocol{Handle, Protocol, ...}).
namespace call {
#define SUBSTITUTE_SERVICE(Table, Result, Name, Fields) \
  struct Name {                                         \
    static constexpr Service Kind = Service::Name;      \
    Fields                                              \
  };
#define SUBSTITUTE_TRANSFER(Name, Fields) SUBSTITUTE_SERVICE(, , Name, Fields)
#define SUBSTITUTE_FIELD(Type, Field) Type Field;
#include "substitute/service_list.h"
}  // namespace call

// Lists made from the rows open with a comma; this drops the first type,
// which stands before it.
template <typename Ignored, typename... Types>
using VariantOfRest = std::variant<Types...>;

// In the order of Service, so that a record's alternative is its service.
using CallArguments = VariantOfRest<void
#define SUBSTITUTE_SERVICE(Table, Result, Name, Fields) , call::Name
#define SUBSTITUTE_TRANSFER(Name, Fields) , call::Name
#include "substitute/service_list.h"
                                    >;

// One service call as the firmware saw it: read its arguments through the
// accessor named for its service (Call.OpenProtocol().Attributes); reading
// them as another service's throws std::logic_error, which fails the test.
// Result is the status returned; RaiseTPL records the level it returned and
// the void services record 0.
struct CallRecord {
  Service Which;
  CallArguments Arguments;
  EFI_STATUS Result;

  template <typename Recorded>
  static CallRecord Of(const Recorded &Call);

#define SUBSTITUTE_SERVICE(Table, Result, Name, Fields) \
  const call::Name &Name() const { return Get<call::Name>(); }
#define SUBSTITUTE_TRANSFER(Name, Fields) SUBSTITUTE_SERVICE(, , Name, Fields)
#include "substitute/service_list.h"

 private:
  template <typename Wanted>
  const Wanted &Get() const {
    if (Which != Wanted::Kind) {
      ThrowWrongService(Wanted::Kind);
    }
    return std::get<Wanted>(Arguments);
  }
  [[noreturn]] void ThrowWrongService(Service Asked) const;
};

template <typename Recorded>
CallRecord CallRecord::Of(const Recorded &Call) {
  return CallRecord{Recorded::Kind, Call, EFI_SUCCESS};
}

}  // namespace substitute

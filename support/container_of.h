// Finds a private record from a pointer to one of its embedded members.
#pragma once

#include <stddef.h>
#include <stdint.h>

template <typename Record, typename Member>
inline Record *ContainerOfMember(Member *Field, size_t FieldOffset) {
  static_assert(__is_standard_layout(Record), "offsetof needs a standard-layout record");
  return reinterpret_cast<Record *>(reinterpret_cast<uint8_t *>(Field) - FieldOffset);
}

// The pointer's type must match the member's, so a wrong field is a compile error.
#define CONTAINER_OF(Pointer, Type, Member) \
  ContainerOfMember<Type, decltype(Type::Member)>((Pointer), offsetof(Type, Member))

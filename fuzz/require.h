// The fuzzers' check: the first that fails ends the run, naming the condition
// and its place; libFuzzer then keeps the input as a reproducer.
#pragma once

#include <cstdio>
#include <cstdlib>

#define REQUIRE(Condition)                                                                             \
  do {                                                                                                 \
    if (!(Condition)) {                                                                                \
      std::fprintf(stderr, "divergence: %s (%s, line %d)\n", #Condition, __FILE__, __LINE__);          \
      std::abort();                                                                                    \
    }                                                                                                  \
  } while (0)

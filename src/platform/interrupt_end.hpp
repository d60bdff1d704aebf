// What ends a run on an interrupt, kept by the hosts that have interrupts
// for their handlers, which can be given nothing of their own.
#pragma once

#include <string_view>

struct InterruptEnd {
  void (*cleanup)(const void* self) = nullptr;
  const void* self = nullptr;
  std::string_view message;
};

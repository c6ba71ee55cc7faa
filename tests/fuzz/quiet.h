#pragma once
// Fuzz targets discard the log: millions of runs must not flood the terminal.
#include "core/log.h"

inline void fuzz_quiet_log() {
  static bool done = [] {
    kavo::log::set_sink([](std::string_view) {});
    return true;
  }();
  (void)done;
}

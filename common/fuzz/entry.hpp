#pragma once
// The entry point that each *_fuzz.cpp defines and the driver calls, once per input.

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

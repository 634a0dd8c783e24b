// Shared by the reliability fuzz targets: the seed hook each target defines
// (its valid messages of every type), which the seed writer and the
// regression runner call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Each target's seeds.
void QxFuzzSeeds(std::vector<std::string> *out);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

// What a run's scheduler costs to set up and tear down: at the fixed size runs once used (8,192
// nodes) and at the size of the encoder graph the model builds for a given audio length.
#pragma once

#include "sornak.h"

namespace sornak::bench {

// Prints one line per size: the graph size, the set-up time (median) and the bytes the scheduler
// takes from the heap. `model` must be a parakeet model.
void print_run_setup(const sornak_model * model, int seconds);

}  // namespace sornak::bench

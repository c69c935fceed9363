// Tensor dumps for comparing intermediate values with a reference: with SORNAK_DUMP_DIR set, each
// dump writes a raw little-endian float32 file and a JSON description into that folder. Off, every
// dump point costs one flag test. The state is process-wide and unguarded: dump from one session
// on one thread at a time.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <span>

namespace sornak {

// Reads SORNAK_DUMP_DIR on the first call (set and not empty: dumping is on, and the folder is
// announced on standard error). Run hooks call it first. Returns whether dumping is on.
bool dump_init();
bool dump_enabled();

// Stages prefix the file names of the dumps made inside them (the innermost one, no separator).
// Both do nothing unless dumping is on; pushing null does nothing either.
void dump_push_stage(const char * stage);
void dump_pop_stage();

// While dumping, keeps the tensor's data alive to the end of its graph (marks it an output).
void dump_mark_output(ggml_tensor * t);
// While dumping, keeps every input of the graph alive to its end, so that a dump of an input
// holds what was passed in and not what a later operation wrote into reused memory.
void dump_keep_inputs(ggml_cgraph * graph);
// Names the tensor (when it is not null) and marks it as above: a named intermediate for the dumps.
ggml_tensor * dump_tap(ggml_tensor * t, const char * name);

// An F32 graph tensor as <folder>/<stage><name>.f32 and .json; the shape lists the dimensions
// from the outermost one that is not 1 down to the first. The JSON name is `name` as given.
void dump_tensor(const char * name, const ggml_tensor * t, const char * stage_label);

// Each block output of one side of a model as "<side>.block.<i>.out", with the reference name
// "<reference>.block<i>.out" (side "enc" or "dec", reference "encoder" or "decoder"); null
// entries (blocks not tapped) are passed over.
void dump_block_outputs(const char * side, const char * reference, std::span<ggml_tensor * const> blocks);

// Host values with an explicit shape (outermost first); the JSON name is the qualified name.
void dump_host_f32(const char * name, const float * data, int64_t count, const int64_t * shape, int n_dims,
                   const char * stage_label);

// Per-block encoder dumps are off in this engine: architectures guard them with these.
bool dump_bisect_enabled();
std::span<const int> dump_block_list();

// "sornak-debug: <text>\n" on standard error.
void debug_printf(const char * format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sornak

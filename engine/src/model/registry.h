// The architecture registry: the fixed table of built-in descriptors, looked up by the file's
// general.architecture, and the check that a loaded model has what its roles need.
#pragma once

#include <span>

#include "model/arch_ops.h"
#include "sornak.h"

namespace sornak {

// The built-in descriptors in lookup order.
std::span<const sornak_arch_ops * const> builtin_arch_ops();

// Exact, case-sensitive lookup; null for a null or unknown name.
const sornak_arch_ops * find_arch_ops(const char * name);

// A model with no roles but with init_context and run becomes ASR; otherwise every declared role
// needs its hooks or table. NOT_IMPLEMENTED (logged, except for a missing model or descriptor)
// when something is missing.
sornak_status check_model_roles(sornak_model * model);

namespace testing {
// Test-only: architectures searched after the built-in table, so that tests can load models of
// their own. Not reachable through the public API.
void register_test_arch(const sornak_arch_ops * ops);
void unregister_test_arch(const sornak_arch_ops * ops);
}  // namespace testing

}  // namespace sornak

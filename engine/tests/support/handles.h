// Owners for the public API's objects in tests.
#pragma once

#include "sornak.h"

namespace sornak::test {

struct ModelFree {
    void operator()(sornak_model * m) const { sornak_model_free(m); }
};
struct SessionFree {
    void operator()(sornak_session * s) const { sornak_session_free(s); }
};

}  // namespace sornak::test

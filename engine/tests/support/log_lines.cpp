/*
 * Writes engine messages to stderr from a callback that holds no state of its own.
 */
#include "support/log_lines.h"

#include <cstdio>

#include "core/log.h"

namespace sornak::test {

void log_lines_to_stderr() {
    set_log_callback([](int level, const char * text, void *) { std::fprintf(stderr, "L%d %s\n", level, text); },
                     nullptr);
}

}  // namespace sornak::test

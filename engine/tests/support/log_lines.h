// Engine log lines for tests that check messages: "L<level> <text>" lines on standard error.
#pragma once

namespace sornak::test {

// Installs an engine log callback that writes every message as "L<level> <text>\n" to stderr,
// so that a test running in a child process (run_isolated) sees levels and callback-only lines.
void log_lines_to_stderr();

}  // namespace sornak::test

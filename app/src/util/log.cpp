/*
 * Joins the text and its line feed in one buffer before writing, and ignores a failed write.
 */
#include "util/log.h"

#include <unistd.h>

#include <string>

#include "util/write_all.h"

namespace quorvel {

void log_line(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    (void)write_all(STDERR_FILENO, text);
}

}  // namespace quorvel

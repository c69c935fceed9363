/*
 * Turns the build's version macros into constants; the text and the three numbers arrive
 * separately and must agree.
 */
#include "util/app_version.h"

namespace quorvel {

extern const std::string_view kApplicationVersion = QUORVEL_VERSION;
extern const VersionNumbers kApplicationVersionNumbers = {QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR,
                                                          QUORVEL_VERSION_PATCH};

}  // namespace quorvel

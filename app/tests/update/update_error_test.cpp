/*
 * Checks the sentence shown to the user for each listed kind of update failure.
 */
#include "update/update_error.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The detail "facility text" is passed for every case, but it may appear only in the
// download_status and other messages. The shared ending is added in the loop, so want holds just
// the part that differs.
TEST(UpdateErrorTest, EveryKindEndsWithTheInstalledVersion) {
    const struct {
        UpdateErrorKind kind;
        const char * want;
    } cases[] = {
        {UpdateErrorKind::unreachable,
         "Quorvel couldn't reach the update server. Check your internet connection and try again."},
        {UpdateErrorKind::no_platform, "There is no update for this computer yet."},
        {UpdateErrorKind::signature, "The update didn't pass its security check, so it wasn't installed."},
        {UpdateErrorKind::download_status, "The update download failed (facility text)."},
        {UpdateErrorKind::other, "The update couldn't be installed (facility text)."},
    };
    for (const auto & c : cases)
        EXPECT_EQ(update_error_message({c.kind, "facility text"}, "0.3.1"),
                  std::string(c.want) + " Quorvel 0.3.1 is still installed.");
}

}  // namespace
}  // namespace quorvel

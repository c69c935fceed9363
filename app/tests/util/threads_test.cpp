#include "util/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>
#include <string>

namespace quorvel {
namespace {

TEST(DetachedThreadsTest, NamedThreadRunsUnderItsName) {
    // The threads own their promises: they may still be inside set_value when the test goes on.
    auto name = std::make_shared<std::promise<std::string>>();
    auto named = name->get_future();
    ASSERT_TRUE(spawn_detached_named("tamsik-wake", [name] {
                    char buffer[16] = {};
                    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                    name->set_value(buffer);
                }).ok());
    EXPECT_EQ(named.get(), "tamsik-wake");

    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    spawn_detached([ran] { ran->set_value(); });
    done.get();
}

}  // namespace
}  // namespace quorvel

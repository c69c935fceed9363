/*
 * Builds a working engine from a generated model file in three steps: write, load, open a session.
 * A failed load or session marks the test as failed and yields null, so callers must check the
 * pointer.
 */
#include "support/tracked_engine.h"

#include <gtest/gtest.h>

namespace quorvel::test {

std::shared_ptr<Engine> tracked_engine(const sornak_bind::test::TrackedArch & arch, const std::filesystem::path & dir,
                                       std::vector<std::string> languages) {
    const std::filesystem::path path = arch.write_model(dir);
    auto model = sornak_bind::Model::load(path, {.backend = sornak_bind::Backend::Cpu});
    EXPECT_TRUE(model.ok()) << model.error().display();
    // EXPECT_TRUE lets the function go on, so this return keeps a failed model from being
    // dereferenced.
    if (!model) return nullptr;
    auto session = sornak_bind::Session::create(*model);
    EXPECT_TRUE(session.ok()) << session.error().display();
    if (!session) return nullptr;
    return std::make_shared<Engine>(std::move(languages), path, "CPU", std::move(session).value());
}

}  // namespace quorvel::test

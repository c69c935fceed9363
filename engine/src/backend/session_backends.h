// A session's own instances of its model's compute back ends. The weights stay in the model's
// buffers, shared and read-only; a back-end instance carries the state of one computation at a
// time (the CPU back end's work buffer and thread count), so sessions that compute at once on
// different threads each need their own.
#pragma once

#include <ggml-backend.h>

#include <vector>

namespace sornak {

class SessionBackends {
  public:
    SessionBackends() = default;
    ~SessionBackends() { clear(); }
    SessionBackends(const SessionBackends &) = delete;
    SessionBackends & operator=(const SessionBackends &) = delete;

    // One instance on the device of each of `model_backends`, in the same order, made on the first
    // call and kept. False when a device does not start (logged with `name`); nothing is kept then.
    bool ensure(const std::vector<ggml_backend_t> & model_backends, const char * name);

    std::vector<ggml_backend_t> & list() { return backends_; }

    // Frees every instance (contained).
    void clear();

  private:
    std::vector<ggml_backend_t> backends_;
};

}  // namespace sornak

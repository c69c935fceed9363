// A value or a sornak_bind::Error: what every fallible call of the bindings answers.
#pragma once

#include <utility>
#include <variant>

#include "sornak_bind/error.h"

namespace sornak_bind {

// The variant's index is the outcome: 0 holds the value, 1 the error. The accessors go through
// std::get, so asking for the side that is not held throws std::bad_variant_access.
template <class T>
class [[nodiscard]] Result {
  public:
    // Both constructors are implicit, so a function can return a plain T or an Error directly; the
    // index picks the alternative by position.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T & value() & { return std::get<0>(v_); }
    const T & value() const & { return std::get<0>(v_); }
    T && value() && { return std::get<0>(std::move(v_)); }
    T * operator->() { return &value(); }
    const T * operator->() const { return &value(); }
    T & operator*() & { return value(); }
    const T & operator*() const & { return value(); }

    Error & error() & { return std::get<1>(v_); }
    const Error & error() const & { return std::get<1>(v_); }
    Error && error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, Error> v_;
};

}  // namespace sornak_bind

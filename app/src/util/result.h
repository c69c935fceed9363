// A value or an error text: how the application reports failures to its callers and pages.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quorvel {

struct Error {
    std::string text;
};

template <class T>
class [[nodiscard]] Result {
  public:
    // Both constructors are implicit, so a function can return a plain T or an Error directly; the
    // index fixes which alternative is filled.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Throws std::bad_variant_access when the Result holds an error, so test it first.
    T & value() & { return std::get<0>(v_); }
    const T & value() const & { return std::get<0>(v_); }
    T && value() && { return std::get<0>(std::move(v_)); }
    T * operator->() { return &value(); }
    const T * operator->() const { return &value(); }
    T & operator*() & { return value(); }
    const T & operator*() const & { return value(); }

    // Throws in the same way when the Result holds a value, unlike Status::error(), which is then
    // empty.
    const std::string & error() const { return std::get<1>(v_).text; }

  private:
    std::variant<T, Error> v_;
};

// Success, or an error text.
class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(Error error) : error_(std::move(error.text)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string & error() const { return error_; }

  private:
    std::string error_;
    // Kept apart from the text, so a failure with an empty text still counts as one.
    bool failed_ = false;
};

}  // namespace quorvel

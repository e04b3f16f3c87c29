#pragma once

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// A value or the error that prevented it: how an operation of the application's models and of
// this layer reports a failure (a returned error, never an exception). Holds exactly one of the
// two; value() on an error, or error() on a value, is a programming fault.
//
//     using Opened = platform::Result<Recording, RecordingContainerError>;
//     Opened r = open(path);
//     if (!r) return r.error();
//
// Anything that converts to E but not to T (a module's error code that its error type wraps)
// may be returned where a Result is expected.
template <typename T, typename E>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
    template <typename U>
    requires(!std::is_convertible_v<U, T> && !std::is_same_v<std::decay_t<U>, E> &&
             std::is_convertible_v<U, E>) Result(U&& error)
        : state_(std::in_place_index<1>, E(std::forward<U>(error))) {}  // NOLINT

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<1>(state_); }
    // The recorder's name for error().
    const E& failure() const { return error(); }

  private:
    std::variant<T, E> state_;
};

}  // namespace platform

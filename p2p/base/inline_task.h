#pragma once

// A move-only job with no arguments and no result, for work queues that pass many small closures
// between threads. A closure of up to kInlineSize bytes lives inside the task itself, so posting
// it allocates nothing (std::function keeps only two pointers inline); a larger one, or one that
// may throw when moved, is kept on the heap. Move-only closures are accepted, so a job can carry a
// buffer it owns. Calling an empty task is a fault, as with std::function.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace libvell {

class InlineTask {
  public:
    static constexpr size_t kInlineSize = 80;

    InlineTask() noexcept = default;
    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, InlineTask> &&
                                          std::is_invocable_r_v<void, D&>>>
    InlineTask(F&& f) {  // NOLINT(google-explicit-constructor): lambdas convert like std::function
        if constexpr (fits_inline<D>()) {
            ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
            ops_ = &kInlineOps<D>;
        } else {
            *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
            ops_ = &kHeapOps<D>;
        }
    }
    InlineTask(InlineTask&& other) noexcept { take(other); }
    InlineTask& operator=(InlineTask&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    InlineTask(const InlineTask&) = delete;
    InlineTask& operator=(const InlineTask&) = delete;
    ~InlineTask() { reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() { ops_->call(storage_); }
    // Whether this closure type is kept without a heap allocation.
    template <typename F>
    static constexpr bool fits_inline() {
        return sizeof(F) <= kInlineSize && alignof(F) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<F>;
    }

  private:
    struct Ops {
        void (*call)(void* self);
        // Moves the closure from `from` into the raw storage `to` and ends it at `from`.
        void (*relocate)(void* from, void* to) noexcept;
        void (*destroy)(void* self) noexcept;
    };

    template <typename D>
    static constexpr Ops kInlineOps{[](void* self) { (*static_cast<D*>(self))(); },
                                    [](void* from, void* to) noexcept {
                                        ::new (to) D(std::move(*static_cast<D*>(from)));
                                        static_cast<D*>(from)->~D();
                                    },
                                    [](void* self) noexcept { static_cast<D*>(self)->~D(); }};
    template <typename D>
    static constexpr Ops kHeapOps{
        [](void* self) { (**static_cast<D**>(self))(); },
        [](void* from, void* to) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
        [](void* self) noexcept { delete *static_cast<D**>(self); }};

    void take(InlineTask& other) noexcept {
        if (other.ops_ == nullptr) return;
        other.ops_->relocate(other.storage_, storage_);
        ops_ = std::exchange(other.ops_, nullptr);
    }
    void reset() noexcept {
        if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(storage_);
    }

    alignas(std::max_align_t) unsigned char storage_[kInlineSize];
    const Ops* ops_ = nullptr;
};

}  // namespace libvell

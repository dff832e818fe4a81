// A word that one thread writes and others read without a lock: every access is a relaxed
// atomic one (no tearing of 64-bit words on the 32-bit controller, nothing for the thread
// sanitizer to report), with the size and alignment of the plain word, so the records that
// hold it keep their layout. Unlike std::atomic it copies, so such a record can still be
// reset by assigning a fresh one (a copy is a load and a store, not one atomic step).
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

template <typename T>
class RelaxedAtomic {
    static_assert(std::is_trivially_copyable_v<T> && std::atomic<T>::is_always_lock_free);

public:
    constexpr RelaxedAtomic(T value = T{}) noexcept : value_(value) {}
    RelaxedAtomic(const RelaxedAtomic& other) noexcept : value_(other.load()) {}
    RelaxedAtomic& operator=(const RelaxedAtomic& other) noexcept {
        store(other.load());
        return *this;
    }
    RelaxedAtomic& operator=(T value) noexcept {
        store(value);
        return *this;
    }

    operator T() const noexcept { return load(); }
    T load() const noexcept { return value_.load(std::memory_order_relaxed); }
    void store(T value) noexcept { value_.store(value, std::memory_order_relaxed); }
    T exchange(T value) noexcept { return value_.exchange(value, std::memory_order_relaxed); }

    // Read-modify-write steps of integer words, each one atomic step.
    T operator+=(T delta) noexcept { return value_.fetch_add(delta, std::memory_order_relaxed) + delta; }
    T operator-=(T delta) noexcept { return value_.fetch_sub(delta, std::memory_order_relaxed) - delta; }
    T operator++() noexcept { return *this += T{1}; }
    T operator|=(T bits) noexcept { return value_.fetch_or(bits, std::memory_order_relaxed) | bits; }
    T operator&=(T bits) noexcept { return value_.fetch_and(bits, std::memory_order_relaxed) & bits; }

private:
    std::atomic<T> value_;
};

static_assert(sizeof(RelaxedAtomic<int32_t>) == sizeof(int32_t) &&
              alignof(RelaxedAtomic<int32_t>) == alignof(int32_t));
static_assert(sizeof(RelaxedAtomic<uint64_t>) == sizeof(uint64_t));

#pragma once

// A double-ended queue in one growable ring: pushing at the back and popping at the front reuse
// the same slots, so a queue that streams through stays free of allocation once it has grown to
// its working size (std::deque frees and allocates a block every few elements). Grows by doubling
// and keeps its capacity until emptied and released. Indexing counts from the front.

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace libvell {

template <typename T>
class RingDeque {
  public:
    template <typename Q, typename V>
    class Iter {
      public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = V*;
        using reference = V&;

        Iter() = default;
        Iter(Q* q, size_t i) : q_(q), i_(i) {}
        reference operator*() const { return (*q_)[i_]; }
        pointer operator->() const { return &(*q_)[i_]; }
        Iter& operator++() {
            ++i_;
            return *this;
        }
        Iter operator++(int) {
            Iter t = *this;
            ++i_;
            return t;
        }
        Iter& operator--() {
            --i_;
            return *this;
        }
        Iter operator--(int) {
            Iter t = *this;
            --i_;
            return t;
        }
        bool operator==(const Iter& o) const { return i_ == o.i_; }
        bool operator!=(const Iter& o) const { return i_ != o.i_; }

      private:
        Q* q_ = nullptr;
        size_t i_ = 0;
    };
    using iterator = Iter<RingDeque, T>;
    using const_iterator = Iter<const RingDeque, const T>;
    using reverse_iterator = std::reverse_iterator<iterator>;

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    size_t capacity() const { return slots_.size(); }

    T& operator[](size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    const T& operator[](size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }

    void push_back(T&& value) {
        if (size_ == slots_.size()) grow();
        (*this)[size_] = std::move(value);
        ++size_;
    }
    // The slot keeps a moved-from value until it is reused.
    void pop_front() {
        front() = T();
        head_ = (head_ + 1) & (slots_.size() - 1);
        --size_;
    }
    void clear() {
        for (size_t i = 0; i < size_; ++i) (*this)[i] = T();
        head_ = 0;
        size_ = 0;
    }
    // Frees the slots of an empty queue (the next push allocates again); a queue that still
    // holds elements keeps them and its capacity.
    void release_storage() {
        if (size_ != 0 || slots_.empty()) return;
        std::vector<T>().swap(slots_);
        head_ = 0;
    }

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }

  private:
    void grow() {
        std::vector<T> bigger(slots_.empty() ? 16 : 2 * slots_.size());
        for (size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;  // a power of two long
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace libvell

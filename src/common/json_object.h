#pragma once
// The object of the house JSON value: its members in the order they were
// written (so stored files and peers get them back in that order) with a hash
// index over their names once an object has more than a few, so that reading
// or building an object from outside input costs time linear in its members.
// nlohmann's own ordered map searches every member on each insert and lookup,
// which makes a body of many members cost quadratic time.
//
// The index hashes names with a keyed hash whose key is drawn once per
// process, so that names chosen to collide cannot be prepared in advance.
// Lookups by a repeated name (objects built by parse_keeping_duplicates) find
// the first occurrence, as a scan from the front does.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// A namespace of its own: the house value names IndexedObject as a template
// argument, so argument-dependent lookup searches this namespace on every
// call with a Json, and it holds nothing a call could find by mistake.
namespace vv::json_object {

// The keyed hash of a member name.
std::uint64_t member_name_hash(std::string_view name);

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedObject : private std::vector<std::pair<const Key, T>, Allocator> {
public:
    using Container = std::vector<std::pair<const Key, T>, Allocator>;
    using key_type = Key;
    using mapped_type = T;
    using value_type = typename Container::value_type;
    using allocator_type = Allocator;
    using size_type = typename Container::size_type;
    using difference_type = typename Container::difference_type;
    using reference = typename Container::reference;
    using const_reference = typename Container::const_reference;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using key_compare = std::equal_to<>;

    // Objects up to this many members are searched from the front: for them a
    // scan is as fast as a hash and needs no memory of its own.
    static constexpr size_type kIndexedFrom = 12;

    IndexedObject() = default;
    explicit IndexedObject(const Allocator& alloc) : Container(alloc) {}
    template <class It>
    IndexedObject(It first, It last, const Allocator& alloc = Allocator()) : Container(first, last, alloc) {
        reindex();
    }
    IndexedObject(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
        : Container(init, alloc) {
        reindex();
    }
    IndexedObject(const IndexedObject&) = default;
    IndexedObject& operator=(const IndexedObject&) = default;
    IndexedObject(IndexedObject&& other) noexcept : Container(std::move(other.members())), slots_(std::move(other.slots_)) {
        other.clear();
    }
    IndexedObject& operator=(IndexedObject&& other) noexcept {
        if (this != &other) {
            members() = std::move(other.members());
            slots_ = std::move(other.slots_);
            other.clear();
        }
        return *this;
    }

    using Container::back;
    using Container::begin;
    using Container::cbegin;
    using Container::cend;
    using Container::crbegin;
    using Container::crend;
    using Container::empty;
    using Container::end;
    using Container::front;
    using Container::get_allocator;
    using Container::max_size;
    using Container::rbegin;
    using Container::rend;
    using Container::reserve;
    using Container::size;

    // The members in order, read-only (a change to them would pass the index by).
    const Container& members() const { return *this; }

    template <class K>
    iterator find(const K& key) {
        return position_iterator(position(key));
    }
    template <class K>
    const_iterator find(const K& key) const {
        const size_type at = position(key);
        return at == npos ? end() : begin() + static_cast<difference_type>(at);
    }
    template <class K>
    size_type count(const K& key) const {
        return position(key) == npos ? 0 : 1;
    }

    template <class K>
    T& at(const K& key) {
        const size_type at = position(key);
        if (at == npos) throw std::out_of_range("key not found");
        return members()[at].second;
    }
    template <class K>
    const T& at(const K& key) const {
        const size_type at = position(key);
        if (at == npos) throw std::out_of_range("key not found");
        return members()[at].second;
    }
    template <class K>
    T& operator[](K&& key) {
        return emplace(std::forward<K>(key)).first->second;
    }
    template <class K>
    const T& operator[](const K& key) const {
        return at(key);
    }

    // Adds a member unless one of that name is there; the value is built from
    // `args` only when it is added.
    template <class K, class... Args>
    std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
        if (const size_type at = position(key); at != npos) return {position_iterator(at), false};
        Container::emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                                std::forward_as_tuple(std::forward<Args>(args)...));
        appended();
        return {std::prev(end()), true};
    }
    std::pair<iterator, bool> insert(value_type&& member) { return emplace(member.first, std::move(member.second)); }
    std::pair<iterator, bool> insert(const value_type& member) { return emplace(member.first, member.second); }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    void insert(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }
    // Adds a member even when one of that name is there (a reading that keeps
    // repeated names); lookups keep finding the first.
    template <class K, class V>
    void append_repeated(K&& key, V&& value) {
        Container::emplace_back(std::forward<K>(key), std::forward<V>(value));
        appended();
    }

    template <class K, class = std::enable_if_t<!std::is_convertible_v<const K&, const_iterator>>>
    size_type erase(const K& key) {
        const size_type at = position(key);
        if (at == npos) return 0;
        erase(position_iterator(at));
        return 1;
    }
    iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
    iterator erase(iterator first, iterator last) {
        if (first == last) return first;
        const auto removed = std::distance(first, last);
        const auto offset = std::distance(begin(), first);
        // Names are const, so the members after the gap are rebuilt in place
        // one step forward instead of assigned.
        for (auto it = first; std::next(it, removed) != end(); ++it) {
            it->~value_type();
            new (&*it) value_type{std::move(*std::next(it, removed))};
        }
        Container::resize(size() - static_cast<size_type>(removed));
        reindex();
        return begin() + offset;
    }
    void clear() noexcept {
        Container::clear();
        slots_.clear();
    }
    void swap(IndexedObject& other) noexcept {
        Container::swap(other);
        slots_.swap(other.slots_);
    }

    friend bool operator==(const IndexedObject& a, const IndexedObject& b) { return a.members() == b.members(); }
    friend auto operator<=>(const IndexedObject& a, const IndexedObject& b) { return a.members() <=> b.members(); }
    friend bool operator<(const IndexedObject& a, const IndexedObject& b) { return a.members() < b.members(); }

private:
    static constexpr size_type npos = static_cast<size_type>(-1);

    // One slot of the index: the member's position plus one (0: empty) and
    // the high half of its name's hash, which settles most misses without
    // comparing names.
    struct Slot {
        std::uint32_t position = 0;
        std::uint32_t tag = 0;
    };
    std::vector<Slot> slots_;

    Container& members() { return *this; }

    iterator position_iterator(size_type at) {
        return at == npos ? end() : begin() + static_cast<difference_type>(at);
    }

    template <class K>
    size_type position(const K& key) const {
        const std::string_view name(key);
        const Container& m = members();
        if (slots_.empty()) {
            for (size_type i = 0; i < m.size(); ++i)
                if (std::string_view(m[i].first) == name) return i;
            return npos;
        }
        const std::uint64_t h = member_name_hash(name);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        const size_type mask = slots_.size() - 1;
        for (size_type s = h & mask;; s = (s + 1) & mask) {
            const Slot& slot = slots_[s];
            if (slot.position == 0) return npos;
            if (slot.tag == tag && std::string_view(m[slot.position - 1].first) == name) return slot.position - 1;
        }
    }

    // Puts the member at `at` into the index unless a member of its name is
    // there already (the first occurrence is the one found).
    void index_member(size_type at) {
        const std::string_view name(members()[at].first);
        const std::uint64_t h = member_name_hash(name);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        const size_type mask = slots_.size() - 1;
        for (size_type s = h & mask;; s = (s + 1) & mask) {
            Slot& slot = slots_[s];
            if (slot.position == 0) {
                slot = {static_cast<std::uint32_t>(at + 1), tag};
                return;
            }
            if (slot.tag == tag && std::string_view(members()[slot.position - 1].first) == name) return;
        }
    }

    void appended() {
        if (size() < kIndexedFrom) return;
        // The index stays at most half full.
        if (slots_.empty() || size() * 2 > slots_.size()) {
            reindex();
            return;
        }
        index_member(size() - 1);
    }

    void reindex() {
        slots_.clear();
        if (size() < kIndexedFrom) {
            slots_.shrink_to_fit();
            return;
        }
        size_type capacity = 32;
        while (capacity < size() * 4) capacity *= 2;
        slots_.assign(capacity, Slot{});
        for (size_type i = 0; i < size(); ++i) index_member(i);
    }
};

}  // namespace vv::json_object

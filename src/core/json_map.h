#pragma once
// The object of the program's JSON type: members in the order they were first set, like the
// library's own ordered map, and found through an index once an object holds more than a few
// members, so reading or building an object of n keys takes steps in proportion to n, not n².
// The index holds positions, not addresses: moving the members (the vector growing) leaves it
// valid, and only an erase renumbers it.
//
// Keys come from outside (stores a user may hand-edit, answers of web services), so the index
// hashes them with a key drawn at random once per process: nobody can prepare keys that all
// land in one place.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel {

// The keyed hash of a member name (SipHash-1-3 under the process's random key).
std::uint64_t json_key_hash(std::string_view key) noexcept;

// Members and index slots looked at by lookups on this thread so far: what finding keys costs,
// in the units the parse's own accounting and the benchmark report.
unsigned long long json_key_probes() noexcept;
void json_count_key_probes(unsigned long long n) noexcept;
// Index slots filled or walked on this thread so far to keep indexes up to date (a member
// added, taken off, every member placed again by a rebuild): what keeping the index costs.
unsigned long long json_index_work() noexcept;
void json_count_index_work(unsigned long long n) noexcept;

template <class Key, class T, class IgnoredLess, class Allocator>
struct JsonObjectMap : std::vector<std::pair<const Key, T>, Allocator> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  // Up to this many members a scan is as quick as a look-up and costs no memory.
  static constexpr size_type kIndexFrom = 8;

  JsonObjectMap() noexcept(noexcept(Container())) : Container{} {}
  explicit JsonObjectMap(const Allocator& alloc) noexcept(noexcept(Container(alloc))) : Container{alloc} {}
  template <class It>
  JsonObjectMap(It first, It last, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(first, last);
  }
  JsonObjectMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(init.begin(), init.end());
  }
  JsonObjectMap(const JsonObjectMap& other) : Container(other), _index(other._index ? new Index(*other._index) : nullptr) {}
  JsonObjectMap(JsonObjectMap&& other) noexcept : Container(std::move(other)), _index(std::move(other._index)) {}
  JsonObjectMap& operator=(const JsonObjectMap& other) {
    if (this != &other) {
      Container::operator=(other);
      _index.reset(other._index ? new Index(*other._index) : nullptr);
    }
    return *this;
  }
  JsonObjectMap& operator=(JsonObjectMap&& other) noexcept {
    Container::operator=(std::move(other));
    _index = std::move(other._index);
    return *this;
  }
  ~JsonObjectMap() = default;

  template <class KeyType>
  std::pair<iterator, bool> emplace(KeyType&& key, T&& t) {
    const std::uint64_t h = hash_if_indexed(std::string_view(key));
    const size_type at = locate(std::string_view(key), h);
    if (at != npos) return {Container::begin() + static_cast<std::ptrdiff_t>(at), false};
    Container::emplace_back(std::forward<KeyType>(key), std::forward<T>(t));
    added(h);
    return {std::prev(Container::end()), true};
  }

  template <class KeyType>
  T& operator[](KeyType&& key) {
    return emplace(std::forward<KeyType>(key), T{}).first->second;
  }
  template <class KeyType>
  const T& operator[](KeyType&& key) const {
    return at(std::forward<KeyType>(key));
  }

  template <class KeyType>
  T& at(KeyType&& key) {
    const size_type i = locate(std::string_view(key));
    if (i == npos) throw std::out_of_range("key not found");
    return Container::operator[](i).second;
  }
  template <class KeyType>
  const T& at(KeyType&& key) const {
    const size_type i = locate(std::string_view(key));
    if (i == npos) throw std::out_of_range("key not found");
    return Container::operator[](i).second;
  }

  template <class KeyType, std::enable_if_t<!std::is_same<std::decay_t<KeyType>, iterator>::value &&
                                                !std::is_same<std::decay_t<KeyType>, const_iterator>::value,
                                            int> = 0>
  size_type erase(KeyType&& key) {
    const size_type i = locate(std::string_view(key));
    if (i == npos) return 0;
    erase(Container::begin() + static_cast<std::ptrdiff_t>(i));
    return 1;
  }

  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }

  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto affected = std::distance(first, last);
    const auto offset = std::distance(Container::begin(), first);
    // Keys are const: the members after the gap are made again in place, one step forward.
    for (auto it = first; std::next(it, affected) != Container::end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, affected))};
    }
    Container::resize(this->size() - static_cast<size_type>(affected));
    // Every position after the gap moved: the index is made again, as cheap as the move.
    rebuild_index();
    return Container::begin() + offset;
  }

  // Removes the member set last. Nothing after it moves, so only its own index slot goes:
  // taking members off the end one by one costs a step each, not a rebuilt index each.
  void drop_last() {
    if (this->empty()) return;
    const size_type last = this->size() - 1;
    if (_index) unplace(json_key_hash(std::string_view(Container::back().first)), last);
    Container::pop_back();
  }

  template <class KeyType>
  size_type count(KeyType&& key) const {
    return locate(std::string_view(key)) == npos ? 0 : 1;
  }

  template <class KeyType>
  iterator find(KeyType&& key) {
    const size_type i = locate(std::string_view(key));
    return i == npos ? Container::end() : Container::begin() + static_cast<std::ptrdiff_t>(i);
  }
  template <class KeyType>
  const_iterator find(KeyType&& key) const {
    const size_type i = locate(std::string_view(key));
    return i == npos ? Container::end() : Container::begin() + static_cast<std::ptrdiff_t>(i);
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) {
    const std::uint64_t h = hash_if_indexed(std::string_view(value.first));
    const size_type at = locate(std::string_view(value.first), h);
    if (at != npos) return {Container::begin() + static_cast<std::ptrdiff_t>(at), false};
    Container::push_back(value);
    added(h);
    return {std::prev(Container::end()), true};
  }

  template <typename InputIt>
  using require_input_iter = typename std::enable_if<
      std::is_convertible<typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>::value>::type;

  template <typename InputIt, typename = require_input_iter<InputIt>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

  void clear() noexcept {
    Container::clear();
    _index.reset();
  }

  void swap(JsonObjectMap& other) noexcept {
    Container::swap(other);
    _index.swap(other._index);
  }
  friend void swap(JsonObjectMap& a, JsonObjectMap& b) noexcept { a.swap(b); }

 private:
  // Whatever changes the members behind the index's back is not for outside use.
  using Container::assign;
  using Container::emplace_back;
  using Container::pop_back;
  using Container::push_back;
  using Container::resize;

  static constexpr size_type npos = static_cast<size_type>(-1);

  // Open addressing with linear probes over twice as many slots as members at least. A slot
  // holds the member's position + 1 in its low half (0: empty) and the top of its hash in the
  // high half, so most probes that miss compare no text.
  struct Index {
    std::vector<std::uint64_t> table;
    std::size_t mask = 0;
  };

  static std::uint64_t slot_of(std::uint64_t h, size_type pos) {
    return (h & 0xffffffff00000000ULL) | (static_cast<std::uint64_t>(pos) + 1);
  }

  std::uint64_t hash_if_indexed(std::string_view k) const { return _index ? json_key_hash(k) : 0; }

  size_type locate(std::string_view k) const { return locate(k, hash_if_indexed(k)); }

  size_type locate(std::string_view k, std::uint64_t h) const {
    unsigned long long probes = 0;
    size_type found = npos;
    if (!_index) {
      for (size_type i = 0, n = this->size(); i < n; ++i) {
        ++probes;
        if (std::string_view(Container::operator[](i).first) == k) {
          found = i;
          break;
        }
      }
    } else {
      const std::uint64_t tag = h & 0xffffffff00000000ULL;
      for (std::size_t s = static_cast<std::size_t>(h) & _index->mask;; s = (s + 1) & _index->mask) {
        ++probes;
        const std::uint64_t e = _index->table[s];
        if (e == 0) break;
        if ((e & 0xffffffff00000000ULL) != tag) continue;
        const size_type pos = static_cast<size_type>(e & 0xffffffffULL) - 1;
        if (std::string_view(Container::operator[](pos).first) == k) {
          found = pos;
          break;
        }
      }
    }
    json_count_key_probes(probes);
    return found;
  }

  void place(std::uint64_t h, size_type pos) {
    unsigned long long walked = 0;
    for (std::size_t s = static_cast<std::size_t>(h) & _index->mask;; s = (s + 1) & _index->mask) {
      ++walked;
      if (_index->table[s] == 0) {
        _index->table[s] = slot_of(h, pos);
        json_count_index_work(walked);
        return;
      }
    }
  }

  // Takes the slot of the member at `pos` (hashed `h`) out of the index. The slots after it in
  // its run move back where a probe from their own home still reaches them, so no run is cut.
  void unplace(std::uint64_t h, size_type pos) {
    const std::size_t mask = _index->mask;
    std::vector<std::uint64_t>& table = _index->table;
    std::size_t hole = static_cast<std::size_t>(h) & mask;
    unsigned long long walked = 1;
    while (table[hole] != slot_of(h, pos)) {
      if (table[hole] == 0) return;  // not indexed: nothing to take out
      hole = (hole + 1) & mask;
      ++walked;
    }
    for (std::size_t s = (hole + 1) & mask; table[s] != 0; s = (s + 1) & mask, ++walked) {
      const size_type at = static_cast<size_type>(table[s] & 0xffffffffULL) - 1;
      const std::size_t home = static_cast<std::size_t>(json_key_hash(std::string_view(Container::operator[](at).first))) & mask;
      // The entry may fill the hole unless its home lies after the hole, up to where it is.
      const bool home_between = hole <= s ? (home > hole && home <= s) : (home > hole || home <= s);
      if (home_between) continue;
      table[hole] = table[s];
      hole = s;
    }
    table[hole] = 0;
    json_count_index_work(walked);
  }

  // The member just appended at the end, hashed `h` when an index is kept.
  void added(std::uint64_t h) {
    const size_type n = this->size();
    if (!_index) {
      if (n > kIndexFrom) rebuild_index();
      return;
    }
    if (n * 2 > _index->table.size()) {
      rebuild_index();
      return;
    }
    place(h, n - 1);
  }

  void rebuild_index() {
    const size_type n = this->size();
    if (n <= kIndexFrom) {
      _index.reset();
      return;
    }
    std::size_t cap = 16;
    while (cap < n * 4) cap <<= 1;
    if (!_index) _index.reset(new Index);
    _index->table.assign(cap, 0);
    json_count_index_work(cap);
    _index->mask = cap - 1;
    for (size_type i = 0; i < n; ++i) place(json_key_hash(std::string_view(Container::operator[](i).first)), i);
  }

  std::unique_ptr<Index> _index;
};

}  // namespace ostrel

#include "common/json.hpp"

#include <array>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/random.hpp"
#include "common/siphash.hpp"

namespace common {
namespace {

// Builds an ordered_json while checking depth and duplicate keys; records where it stopped.
class StrictSax {
 public:
  StrictSax(JsonReadOptions opts, const std::size_t* consumed) : opts_(opts), consumed_(consumed) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string& text) {
    // The reader turns an integer that fits no 64-bit type into a double: refuse it when asked.
    if (opts_.reject_oversized_integers && text.find_first_of(".eE") == std::string::npos) {
      fail(fmt::format("integer {} does not fit in 64 bits", text), *consumed_);
      return false;
    }
    return put(Json(v));
  }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    Frame& top = stack_.back();
    // ordered_json finds members by a linear scan: the frame's key set keeps an object of many
    // members linear to read instead of quadratic.
    repeated_ = !top.keys.insert(k).second;
    if (opts_.reject_duplicate_keys && repeated_) {
      fail(fmt::format("duplicate field `{}`", k), *consumed_);
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // nlohmann: "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    auto colon = what.find(": ", what.find("parse error"));
    fail(colon == std::string::npos ? what : what.substr(colon + 2), pos);
    return false;
  }

  Json result;
  std::string error;
  std::size_t error_pos = 0;
  bool failed = false;

 private:
  bool put(Json v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Json& top = *stack_.back().node;
    if (top.is_object()) {
      member(top) = std::move(v);
    } else {
      top.push_back(std::move(v));
    }
    return true;
  }
  // The slot of the current key in `obj`: a new member unless the key was seen before (then the
  // later value replaces the earlier one).
  Json& member(Json& obj) {
    if (repeated_) return obj[key_];
    auto& members = obj.get_ref<Json::object_t&>();
    members.emplace_back(std::move(key_), Json());
    return members.back().second;
  }
  bool open(Json v) {
    if (stack_.size() >= opts_.max_depth) {
      fail("recursion limit exceeded", *consumed_);
      return false;
    }
    Json* slot;
    if (stack_.empty()) {
      result = std::move(v);
      slot = &result;
    } else {
      Json& top = *stack_.back().node;
      if (top.is_object()) {
        slot = &(member(top) = std::move(v));
      } else {
        top.push_back(std::move(v));
        slot = &top.back();
      }
    }
    stack_.push_back(Frame{slot, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  void fail(std::string msg, std::size_t pos) {
    if (failed) return;
    failed = true;
    error = std::move(msg);
    error_pos = pos;
  }

  JsonReadOptions opts_;
  const std::size_t* consumed_;
  struct Frame {
    Json* node;
    std::unordered_set<std::string, SecretKeyHash, std::equal_to<>> keys;  // members of an object so far
  };
  std::vector<Frame> stack_;
  std::string key_;
  bool repeated_ = false;
};

// Input iterator that counts consumed bytes, so SAX callbacks know the position.
struct CountingIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p;
  std::size_t* consumed;
  const char* base;
  reference operator*() const { return *p; }
  CountingIter& operator++() {
    ++p;
    *consumed = static_cast<std::size_t>(p - base);
    return *this;
  }
  CountingIter operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const CountingIter& o) const { return p == o.p; }
  bool operator!=(const CountingIter& o) const { return p != o.p; }
};

}  // namespace

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Result<Json, JsonError> parse_json(std::string_view text, JsonReadOptions options) {
  std::size_t consumed = 0;
  StrictSax sax(options, &consumed);
  CountingIter first{text.data(), &consumed, text.data()};
  CountingIter last{text.data() + text.size(), &consumed, text.data()};
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    sax.failed = true;
    sax.error = e.what();
  }
  if (ok && !sax.failed) return std::move(sax.result);
  JsonError err{sax.failed ? sax.error : std::string("invalid JSON"), 1, 1};
  std::size_t pos = std::min(sax.error_pos, text.size());
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++err.line;
      err.column = 1;
    } else {
      ++err.column;
    }
  }
  if (err.column > 1) --err.column;
  return Err(std::move(err));
}

namespace {

using Members = Json::object_t::Container;

// Removes the member at `place` by moving the last member into it. The key of a member is const,
// so the moved member is rebuilt in the place (as the ordered map's own erase does).
void swap_remove_at(Members& members, std::size_t place) {
  if (place + 1 != members.size()) {
    auto* slot = &members[place];
    std::destroy_at(slot);
    std::construct_at(slot, std::move(members.back()));
  }
  members.pop_back();
}

}  // namespace

bool json_swap_remove(Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  Members& members = obj.get_ref<Json::object_t&>();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    swap_remove_at(members, i);
    return true;
  }
  return false;
}

std::size_t SecretKeyHash::operator()(std::string_view key) const noexcept {
  static const std::array<std::uint64_t, 2> secret = {random::u64(), random::u64()};
  SipHasher13 hasher(secret[0], secret[1]);
  hasher.write(key);
  return static_cast<std::size_t>(hasher.finish());
}

JsonObjectEditor::JsonObjectEditor(Json& object)
    : members_(object.get_ref<Json::object_t&>()), index_(0, SecretKeyHash{}, KeyEqual{&steps_}) {
  index_.reserve(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
}

Json* JsonObjectEditor::find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &members_[it->second].second;
}

Json& JsonObjectEditor::operator[](std::string_view key) {
  auto it = index_.find(key);
  if (it != index_.end()) return members_[it->second].second;
  members_.emplace_back(std::string(key), Json());
  index_.emplace(std::string(key), members_.size() - 1);
  return members_.back().second;
}

bool JsonObjectEditor::remove(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  const std::size_t place = it->second;
  index_.erase(it);
  if (place + 1 != members_.size()) {
    index_.find(members_.back().first)->second = place;
    ++steps_;  // the last member moves
  }
  swap_remove_at(members_, place);
  return true;
}

std::string json_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace common

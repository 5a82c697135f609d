// Strict JSON reading: field readers with exact kinds, and a text parser that refuses
// duplicate keys and deep nesting, with a second reading that finds where a value stands
// for its error texts.
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "common/common.h"

namespace common {

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

template <class T>
Result<T> read_integer(const Json& value, std::string_view expected) {
  if (!value.is_number_integer()) return fail(invalid_type(value, expected));
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    }
    return static_cast<T>(n);
  }
  const auto n = value.get<int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (n < 0) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
  } else {
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    }
  }
  return static_cast<T>(n);
}

}  // namespace

Result<int32_t> read_i32(const Json& value) {
  return read_integer<int32_t>(value, "a 32-bit signed integer");
}
Result<int64_t> read_i64(const Json& value) {
  return read_integer<int64_t>(value, "a 64-bit signed integer");
}
Result<uint64_t> read_u64(const Json& value) {
  return read_integer<uint64_t>(value, "a 64-bit unsigned integer");
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::vector<std::string>> read_string_list(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence of strings"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return fail(invalid_type(element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

namespace {

// Counts how far the parser has read, so that every value can be given a place.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, size_t* consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  size_t* consumed_;
};

// Line and column of growing offsets into one text, counted on from the last answer:
// the parser asks in reading order, so the text is scanned once.
class PositionCounter {
 public:
  explicit PositionCounter(std::string_view text) : text_(text) {}
  TextPosition at(size_t offset) {
    if (offset < offset_) {
      offset_ = 0;
      position_ = {};
    }
    for (; offset_ < offset && offset_ < text_.size(); ++offset_) {
      if (text_[offset_] == '\n') {
        ++position_.line;
        position_.column = 1;
      } else {
        ++position_.column;
      }
    }
    return position_;
  }

 private:
  std::string_view text_;
  size_t offset_ = 0;
  TextPosition position_;
};

// What every reading of a text shares: where the reader stands, the refusal of nesting
// past the limit before it goes any deeper, and the parser's own error text.
class TextWalk {
 public:
  TextWalk(std::string_view text, const size_t* consumed) : counter_(text), consumed_(consumed) {}

  bool binary(Json::binary_t&) { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string message = ex.what();
    // The library prefixes its own error id, which means nothing to a user.
    if (const size_t bracket = message.find("] ");
        message.starts_with("[json.exception.") && bracket != std::string::npos) {
      message.erase(0, bracket + 2);
    }
    error_ = message;
    return false;
  }
  const std::string& error() const { return error_; }

 protected:
  TextPosition here() { return counter_.at(*consumed_); }
  bool enter() {
    if (depth_ == kMaxJsonDepth) {
      const TextPosition at = here();
      error_ = fmt::format("nesting deeper than {} levels at line {} column {}", kMaxJsonDepth,
                           at.line, at.column);
      return false;
    }
    ++depth_;
    return true;
  }
  void leave() { --depth_; }
  void refuse(std::string text) { error_ = std::move(text); }

 private:
  PositionCounter counter_;
  const size_t* consumed_;
  size_t depth_ = 0;
  std::string error_;
};

class DomBuilder : public TextWalk {
 public:
  using TextWalk::TextWalk;

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return place(Json(v)); }
  bool string(std::string& v) { return place(Json(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    Frame& frame = frames_.back();
    // A set of its own, because looking a key up in the ordered object is linear.
    if (!frame.keys.insert(name).second) {
      const TextPosition at = here();
      refuse(fmt::format("duplicate field `{}` at line {} column {}", name, at.line, at.column));
      return false;
    }
    frame.key = std::move(name);
    return true;
  }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json* container;
    std::string key;
    std::unordered_set<std::string> keys;
  };

  // Where the value about to be placed goes.
  Json* slot() {
    if (frames_.empty()) return &root_;
    Frame& frame = frames_.back();
    if (frame.container->is_array()) {
      frame.container->push_back(nullptr);
      return &frame.container->back();
    }
    // The key is new (key() checked), so it is appended without a search.
    auto& members = frame.container->get_ref<Json::object_t&>();
    members.Container::emplace_back(std::move(frame.key), nullptr);
    return &members.back().second;
  }

  bool place(Json value) {
    *slot() = std::move(value);
    return true;
  }
  bool open(Json empty) {
    if (!enter()) return false;
    Json* target = slot();
    *target = std::move(empty);
    frames_.push_back({target, {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    leave();
    return true;
  }

  Json root_;
  std::vector<Frame> frames_;
};

// The tokens of a JSON pointer, unescaped; nothing for a text that is not one.
std::optional<std::vector<std::string>> pointer_tokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer.front() != '/') return std::nullopt;
  size_t start = 1;
  while (true) {
    const size_t end = std::min(pointer.find('/', start), pointer.size());
    std::string token;
    for (size_t k = start; k < end; ++k) {
      if (pointer[k] == '~' && k + 1 < end && (pointer[k + 1] == '0' || pointer[k + 1] == '1')) {
        token += pointer[++k] == '0' ? '~' : '/';
      } else {
        token += pointer[k];
      }
    }
    tokens.push_back(std::move(token));
    if (end == pointer.size()) break;
    start = end + 1;
  }
  return tokens;
}

// Reads a text only to find where one value starts. It keeps the open containers and,
// for those on the way to the value, the current key: nothing grows with the text.
class PointerSearch : public TextWalk {
 public:
  PointerSearch(std::string_view text, const size_t* consumed, std::vector<std::string> target)
      : TextWalk(text, consumed), target_(std::move(target)) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(); }
  bool string(std::string&) { return scalar(); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (frames_.back().on_path) frames_.back().key = name;
    return true;
  }

  std::optional<TextPosition> found() const { return found_; }

 private:
  struct Frame {
    bool array;
    bool on_path;
    size_t next_index = 0;
    std::string key;
  };

  // Whether the value about to be placed lies on the way to the target (or is it).
  bool on_path() {
    if (frames_.empty()) return true;
    Frame& frame = frames_.back();
    const size_t index = frame.next_index++;
    const size_t depth = frames_.size();
    if (!frame.on_path || depth > target_.size()) return false;
    const std::string& wanted = target_[depth - 1];
    return frame.array ? wanted == std::to_string(index) : wanted == frame.key;
  }
  // False ends the reading: the target has been found.
  bool reached(bool on) {
    if (!on || frames_.size() != target_.size()) return false;
    found_ = here();
    return true;
  }
  bool scalar() { return !reached(on_path()); }
  bool open(bool array) {
    const bool on = on_path();
    if (reached(on) || !enter()) return false;
    frames_.push_back({array, on, 0, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    leave();
    return true;
  }

  std::vector<std::string> target_;
  std::vector<Frame> frames_;
  std::optional<TextPosition> found_;
};

template <class Walk>
bool walk_text(std::string_view text, size_t* consumed, Walk& walk) {
  CountingIterator first(text.data(), consumed);
  size_t unused = 0;
  CountingIterator last(text.data() + text.size(), &unused);
  return Json::sax_parse(first, last, &walk, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
}

}  // namespace

Result<Json> parse_json_text(std::string_view text) {
  // The parser takes a NUL byte for the end of the input, so a text would be read only
  // up to it and whatever follows would pass unseen.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const TextPosition at = PositionCounter(text).at(nul);
    return fail(fmt::format("NUL byte at line {} column {}", at.line, at.column));
  }
  size_t consumed = 0;
  DomBuilder builder(text, &consumed);
  if (!walk_text(text, &consumed, builder)) {
    return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take();
}

std::optional<TextPosition> json_position(std::string_view text, std::string_view pointer) {
  auto tokens = pointer_tokens(pointer);
  if (!tokens) return std::nullopt;
  size_t consumed = 0;
  PointerSearch search(text, &consumed, std::move(*tokens));
  (void)walk_text(text, &consumed, search);
  return search.found();
}

}  // namespace common

// Strict JSON reading: field readers with exact kinds, and a text parser that refuses
// duplicate keys and remembers where each value stands for its error texts.
#include <limits>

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

std::string escape_pointer_token(const std::string& key) {
  std::string out;
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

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

class DomBuilder {
 public:
  DomBuilder(std::string_view text, const size_t* consumed, bool record_positions)
      : counter_(text), consumed_(consumed), record_positions_(record_positions) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return place(Json(v)); }
  bool string(std::string& v) { return place(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return place(Json(nullptr)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    Frame& frame = frames_.back();
    if (frame.container->contains(name)) {
      const TextPosition at = counter_.at(*consumed_);
      error_ = fmt::format("duplicate field `{}` at line {} column {}", name, at.line, at.column);
      return false;
    }
    frame.key = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string message = ex.what();
    // The library prefixes its own error id, which means nothing to a user.
    if (const size_t bracket = message.find("] "); message.starts_with("[json.exception.") &&
                                                   bracket != std::string::npos) {
      message.erase(0, bracket + 2);
    }
    error_ = message;
    return false;
  }

  ParsedText take() { return {std::move(root_), std::move(positions_)}; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* container;
    std::string pointer;
    std::string key;
    size_t next_index = 0;
  };

  // The pointer of the value about to be placed, and where it goes.
  Json* slot(std::string& pointer) {
    if (frames_.empty()) {
      pointer.clear();
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.container->is_array()) {
      pointer = fmt::format("{}/{}", frame.pointer, frame.next_index++);
      frame.container->push_back(nullptr);
      return &frame.container->back();
    }
    pointer = frame.pointer + "/" + escape_pointer_token(frame.key);
    return &(*frame.container)[frame.key];
  }

  bool place(Json value) {
    std::string pointer;
    *slot(pointer) = std::move(value);
    if (record_positions_) positions_[pointer] = counter_.at(*consumed_);
    return true;
  }
  bool open(Json empty) {
    std::string pointer;
    Json* target = slot(pointer);
    *target = std::move(empty);
    if (record_positions_) positions_[pointer] = counter_.at(*consumed_);
    frames_.push_back({target, pointer, {}, 0});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  PositionCounter counter_;
  const size_t* consumed_;
  bool record_positions_;
  Json root_;
  std::vector<Frame> frames_;
  std::map<std::string, TextPosition> positions_;
  std::string error_;
};

}  // namespace

Result<ParsedText> parse_json_text(std::string_view text, bool record_positions) {
  size_t consumed = 0;
  DomBuilder builder(text, &consumed, record_positions);
  CountingIterator first(text.data(), &consumed);
  size_t unused = 0;
  CountingIterator last(text.data() + text.size(), &unused);
  const bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

}  // namespace common

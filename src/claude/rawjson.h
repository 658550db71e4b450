#pragma once
// A validating JSON scanner that hands out the text of values instead of building them. The
// stream parser reads most of every output line without keeping it (session ids, uuids, whole
// messages it only passes through), and a full decode of each line is several times slower
// than the pipe that feeds it; so lines are split into member texts here, and only the few
// values the parser keeps are decoded or handed to the JSON library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brellox::claude::rawjson {

// The text of one JSON value, already checked to be valid JSON.
class Value {
 public:
  Value() = default;
  explicit Value(std::string_view text) : text_(text) {}

  std::string_view Text() const { return text_; }
  bool IsNull() const { return text_ == "null"; }
  bool IsString() const { return !text_.empty() && text_[0] == '"'; }
  bool IsObject() const { return !text_.empty() && text_[0] == '{'; }
  bool IsArray() const { return !text_.empty() && text_[0] == '['; }
  bool IsBool() const { return text_ == "true" || text_ == "false"; }
  bool IsNumber() const;

  bool Bool() const { return text_ == "true"; }
  // The decoded text of a string value.
  std::string String() const;
  // A number value as a double, or as a 64-bit integer (a fraction dropped).
  double Number() const;
  int64_t Int() const;

 private:
  std::string_view text_;
};

// The members of an object value in their order; a key given twice is found at its last.
class Object {
 public:
  // Empty when text (surrounding white space allowed) is not one valid JSON object.
  static std::optional<Object> Parse(std::string_view text);

  // The member's value, or nothing when absent or JSON null.
  std::optional<Value> Get(std::string_view key) const;
  // The same, JSON null included.
  std::optional<Value> Find(std::string_view key) const;
  // Keys as written (without quotes); Key decodes one.
  const std::vector<std::pair<std::string_view, Value>>& Members() const { return members_; }
  static std::string Key(std::string_view raw);

 private:
  std::vector<std::pair<std::string_view, Value>> members_;
  bool escapedKeys_ = false;  // some key is written with an escape
};

// The elements of an array value; empty when the text is not one valid array.
std::optional<std::vector<Value>> Elements(std::string_view text);

// True when text is exactly one valid JSON value, surrounding white space allowed.
bool Valid(std::string_view text);

}  // namespace brellox::claude::rawjson

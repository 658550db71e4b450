#pragma once
// The canonical byte form of an update manifest: the exact bytes its signature covers. The text
// is read into a tree that keeps every number's text as written, and written back compactly with
// the members of every object in ascending byte order of their keys, so reordering or
// pretty-printing a signed manifest never changes what was signed.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brellox::update {

// One JSON value as the manifest has it.
struct Value {
  enum class Kind { Null, False, True, Number, String, Array, Object };
  Kind kind = Kind::Null;
  // A number's text as written, or a string's characters (valid UTF-8).
  std::string text;
  std::vector<Value> items;  // array elements in order
  // Object members in ascending byte order of their keys, each key once.
  std::vector<std::string> keys;
  std::vector<Value> values;

  static Value String(std::string s);

  const Value* Find(std::string_view key) const;
  void Set(std::string key, Value v);
  void Erase(std::string_view key);
};

// Reads a text that holds one JSON object (white space around it allowed). Escapes are resolved,
// invalid UTF-8 becomes U+FFFD, and of a key given twice in one object the later value counts.
[[nodiscard]] Result<Value> ParseObject(std::string_view text);

// Writes a value as compact JSON with sorted members and only the escapes the signature form has.
std::string WriteCanonical(const Value& v);

// The bytes the signature covers: the manifest without its top-level "signature", written
// canonically.
[[nodiscard]] Result<std::string> Canonical(std::string_view text);
// The same for a manifest already read.
std::string CanonicalOf(Value manifest);

}  // namespace brellox::update

// The nesting bound of JSON texts that come from outside.
#pragma once

#include <cstddef>
#include <string_view>

namespace velk {

// Deepest nesting of arrays and objects a request body may have. The
// bodies of the API nest two levels at most; a deeply nested text costs the
// decoder memory in proportion to its depth, so it is refused before decoding.
inline constexpr std::size_t kMaxJSONDepth = 64;

// Whether text nests arrays and objects no deeper than max_depth, counting
// brackets outside strings; a cheap scan meant to run before the decoder,
// which still judges everything else. When not, *offset (if given) gets the
// byte offset of the first bracket past the limit.
inline bool JSONDepthWithin(std::string_view text, std::size_t max_depth = kMaxJSONDepth,
                            std::size_t* offset = nullptr) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        if (offset != nullptr) *offset = i;
        return false;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace velk

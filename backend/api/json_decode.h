// Decoding of the vault's small JSON answers into records of strings, with
// the error texts the agent reports.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace api::internal {

// Decodes body, which must be a JSON object (or null, which decodes to
// nothing), and stores the string members whose names equal one of fields
// (ignoring case; the last match wins) into *out. Members with other names
// are ignored; a null member is skipped. A member of a wanted name that is
// not a string, or a body that is not an object, is an error; on error *out
// is left untouched.
velk::Status DecodeStringMembers(std::string_view body, const std::vector<std::string>& fields,
                                 std::map<std::string, std::string>* out);

// As above, but every member must be a string (or null): the object is read
// whole into *out.
velk::Status DecodeStringObject(std::string_view body, std::map<std::string, std::string>* out);

}  // namespace api::internal

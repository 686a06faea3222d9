// The text of a failure caught by a guard, for its log entry.
#pragma once

#include <exception>
#include <string>

namespace velk {

// A thrown failure's description in its default text form.
inline std::string DescribeException(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace velk

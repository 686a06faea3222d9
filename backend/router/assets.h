// The web console's files, built into the executable and served at the root.
//
// The console's build output is embedded at build time as gzip-compressed
// entries (embed_console.cmake writes the table). An entry is inflated on
// its first use and then kept in memory; lookups are safe from any number of
// request threads at once. Nothing of the console is read from disk.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "router/context.h"

namespace router {

// One embedded file: its path inside the build output ("index.html",
// "js/app.0123abcd.js"), its gzip stream and its size once inflated.
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

// The table compiled into the agent (generated).
extern const EmbeddedFile kConsoleFiles[];
extern const std::size_t kConsoleFileCount;

// A set of embedded files, looked up by name.
class Box {
 public:
  explicit Box(std::span<const EmbeddedFile> files);
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // The inflated bytes of the entry a name addresses: a leading slash is
  // dropped, backslashes count as slashes and letter case is ignored; the
  // name is otherwise used as given (a query string is part of it). A name
  // without an extension is tried as a folder holding index.html. Fails
  // when no entry matches or the entry does not inflate to its size.
  velk::Result<std::shared_ptr<const std::string>> Open(std::string_view name) const;

  // The entries' names as stored.
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    const EmbeddedFile* file;
    mutable std::shared_ptr<const std::string> bytes;  // guarded by mu_; null until first use
  };
  std::map<std::string, Entry> entries_;  // by lower-case name; fixed after construction
  mutable std::mutex mu_;
};

// The console's set (`box`), made from kConsoleFiles on first use.
const Box& ConsoleBox();
// Makes the console's set at start-up, before the routes are set up.
void InitBox();

// "Content-Type" for a name's extension (case-insensitive): html, css, js and
// png; "" for any other (the body's first bytes then decide).
std::string MediaTypeByName(std::string_view name);

// GET / and GET /index.html: the console's page.
void indexServe(Context& c);
// GET /css/:file, /img/:file, /js/:file: the entry the raw request target
// names, or 500 with a plain-text error when there is none.
void boxServe(Context& c);

}  // namespace router

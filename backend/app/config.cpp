/*
 * Reads the agent's configuration file. FindConfigFile picks the first existing config.<ext>
 * across the given folders, ReadValues loads it, and ParseValues hands the text to the parser that
 * the lower-cased extension names. Each parser flattens the top level into one map from
 * lower-cased keys to a scalar Value, leaving nested or unsupported values empty, so Decode can
 * look keys up whatever the format. Decode then converts the one known key with DecodeInt's
 * lenient rules. LoadConfig runs this chain once, stores the result in g_config for Config(), and
 * ends the process on any error.
 */
#include "app/config.h"

#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <variant>

#include "app/logger.h"
#include "common/u8path.h"

namespace app {

namespace {

config g_config;  // written once by LoadConfig on the start-up task, then read-only
// Set only after a complete, successful load, so LoadConfig's early return skips every later call.
bool g_config_set = false;

// A top-level value as the parsers give it.
using Value = std::variant<std::monostate, int64_t, double, bool, std::string>;
using Values = std::map<std::string, Value>;  // keys in lower case

// Bytes go to std::tolower as unsigned char so that bytes above 0x7F are never passed as negative
// values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Strips the six ASCII blanks from both ends, so "  a b \n" gives "a b"; an empty or all-blank
// text gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Integer in Go's ParseInt(s, 0, 64) syntax: optional sign, 0x/0o/0b/0 prefixes, underscores.
std::optional<int64_t> ParseGoInt(std::string s) {
  // The sign is removed first, so "-0x10" is read as 16 in base 16 and then negated to -16. A lone
  // sign leaves an empty text, which the empty check below rejects.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  bool prefixed = false;
  // A leading 0 followed by anything picks the base. x, b and o drop two characters; any other
  // character drops only the 0 and reads octal, so "010" is 8. A lone "0" stays decimal.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x')
      base = 16, s.erase(0, 2), prefixed = true;
    else if (p == 'b')
      base = 2, s.erase(0, 2), prefixed = true;
    else if (p == 'o')
      base = 8, s.erase(0, 2), prefixed = true;
    else
      base = 8, s.erase(0, 1), prefixed = true;
  }
  // Underscores are removed only after a prefix; in plain decimal text such as "1_000" they remain
  // and from_chars rejects them.
  if (prefixed) s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // from_chars into an unsigned value rejects any second sign and any trailing character, so "+-5"
  // and "12ab" fail, and so does a value that needs more than 64 bits.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative range reaches 2^63, one past INT64_MAX, so "-9223372036854775808" yields
    // INT64_MIN through the unsigned subtraction.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Only a top-level object is accepted. JSON integers become int64_t and other numbers become
// double; null, arrays and objects keep an empty Value, which DecodeInt rejects.
velk::Result<Values> ParseJSON(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return velk::Error(e.what());
  }
  if (!j.is_object()) return velk::Error("the configuration is not a JSON object");
  Values out;
  for (auto& [k, v] : j.items()) {
    Value val;
    if (v.is_number_integer())
      val = v.get<int64_t>();
    else if (v.is_number())
      val = v.get<double>();
    else if (v.is_boolean())
      val = v.get<bool>();
    else if (v.is_string())
      val = v.get<std::string>();
    // Keys that differ only in case land on the same entry, and the one iterated last wins.
    out[Lower(k)] = val;
  }
  return out;
}

// value_exact matches only the node's own type, so a TOML integer never turns into a double;
// dates, arrays and tables keep an empty Value.
velk::Result<Values> ParseTOML(const std::string& text) {
  toml::table tbl;
  try {
    tbl = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << e.description() << " (" << e.source().begin << ")";
    return velk::Error(os.str());
  }
  Values out;
  for (auto& [k, node] : tbl) {
    Value val;
    if (auto i = node.value_exact<int64_t>())
      val = *i;
    else if (auto d = node.value_exact<double>())
      val = *d;
    else if (auto b = node.value_exact<bool>())
      val = *b;
    else if (auto s = node.value_exact<std::string>())
      val = *s;
    out[Lower(std::string(k.str()))] = val;
  }
  return out;
}

// An empty document gives an empty map rather than an error; any other root that is not a mapping
// is rejected.
velk::Result<Values> ParseYAML(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return velk::Error(e.what());
  }
  Values out;
  if (root.IsNull()) return out;
  if (!root.IsMap()) return velk::Error("the configuration is not a YAML mapping");
  for (auto it = root.begin(); it != root.end(); ++it) {
    // Mapping keys that are themselves sequences or mappings are dropped along with their values.
    if (!it->first.IsScalar()) continue;
    Value val;
    if (it->second.IsScalar()) {
      std::string s = it->second.Scalar();
      // A quoted scalar is a text; a plain one is typed as YAML would.
      if (it->second.Tag() == "!") {
        val = s;
      } else if (auto i = ParseGoInt(s)) {
        val = *i;
      } else if (s == "true" || s == "false") {
        val = s == "true";
      } else {
        val = s;
      }
    }
    out[Lower(it->first.Scalar())] = val;
  }
  return out;
}

// key = value (or key: value) lines; '#' and '!' start comment lines.
velk::Result<Values> ParseProperties(const std::string& text) {
  Values out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == '!') continue;
    // Each trimmed line splits at its first '=' or ':', or at its first blank when it has neither.
    // So "apiport 8080" and "apiport: 8080" both map apiport to the text "8080", which DecodeInt
    // parses later.
    size_t sep = t.find_first_of("=:");
    std::string key, value;
    if (sep == std::string::npos) {
      size_t ws = t.find_first_of(" \t");
      key = t.substr(0, ws);
      value = ws == std::string::npos ? "" : Trim(t.substr(ws));
    } else {
      key = Trim(t.substr(0, sep));
      value = Trim(t.substr(sep + 1));
    }
    out[Lower(key)] = value;
  }
  return out;
}

// Top-level HCL attributes: key = number | "text" | true | false, with
// '#', '//' and '/* */' comments. Blocks are skipped.
velk::Result<Values> ParseHCL(const std::string& text) {
  // The lambdas below share the cursor i and the line counter; every error message reports that
  // line as "At <line>: ...".
  Values out;
  size_t i = 0, line = 1;
  const size_t n = text.size();
  auto err = [&](const std::string& what) { return velk::Error("At " + std::to_string(line) + ": " + what); };
  auto skip = [&]() -> std::optional<velk::Error> {
    while (i < n) {
      char c = text[i];
      if (c == '\n')
        ++line, ++i;
      else if (std::isspace(static_cast<unsigned char>(c)))
        ++i;
      else if (c == '#' || (c == '/' && i + 1 < n && text[i + 1] == '/')) {
        while (i < n && text[i] != '\n') ++i;
      } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
        size_t end = text.find("*/", i + 2);
        if (end == std::string::npos) return err("comment not terminated");
        // Newlines inside the block comment are counted so that later errors still name the right
        // line.
        line += static_cast<size_t>(std::count(text.begin() + i, text.begin() + end, '\n'));
        i = end + 2;
      } else
        break;
    }
    return std::nullopt;
  };
  // Reads a bare key of letters, digits, '_', '-' and '.'; an empty result means the next
  // character cannot start a key.
  auto ident = [&]() {
    size_t b = i;
    while (i < n &&
           (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '-' || text[i] == '.'))
      ++i;
    return text.substr(b, i - b);
  };
  auto quoted = [&]() -> velk::Result<std::string> {
    ++i;  // opening quote
    std::string s;
    while (i < n && text[i] != '"') {
      if (text[i] == '\n') return err("unterminated string");
      if (text[i] == '\\' && i + 1 < n) {
        char e = text[++i];
        s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else {
        s += text[i];
      }
      ++i;
    }
    if (i >= n) return err("unterminated string");
    ++i;
    return s;
  };
  while (true) {
    if (auto e = skip()) return *e;
    if (i >= n) break;
    std::string key;
    if (text[i] == '"') {
      auto k = quoted();
      if (!k) return k.error();
      key = *k;
    } else {
      key = ident();
      if (key.empty()) return err(std::string("illegal char '") + text[i] + "'");
    }
    if (auto e = skip()) return *e;
    // Braces are counted from the opening one, so nested blocks close on their own '}'. Nothing
    // inside a block, keys included, is stored.
    if (i < n && text[i] == '{') {  // a block: skip it whole
      int depth = 0;
      for (; i < n; ++i) {
        if (text[i] == '\n') ++line;
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) {
          ++i;
          break;
        }
      }
      if (depth != 0) return err("block not closed");
      continue;
    }
    if (i >= n || text[i] != '=') return err("expected '=' after " + key);
    ++i;
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= n) return err("expected a value after '='");
    Value val;
    if (text[i] == '"') {
      auto s = quoted();
      if (!s) return s.error();
      val = *s;
    } else {
      size_t b = i;
      // An unquoted token runs to the next blank or comment start, so "port = 8080 # web" reads
      // 8080.
      while (i < n && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '#' &&
             !(text[i] == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')))
        ++i;
      std::string tok = text.substr(b, i - b);
      // Booleans are tried first, then Go integer syntax, then strtod for anything that parses
      // completely, such as 1.5 or 1e3.
      if (tok == "true" || tok == "false") {
        val = tok == "true";
      } else if (auto v = ParseGoInt(tok)) {
        val = *v;
      } else {
        char* end = nullptr;
        double d = std::strtod(tok.c_str(), &end);
        if (tok.empty() || end != tok.c_str() + tok.size()) return err("invalid value " + Quote(tok));
        val = d;
      }
    }
    out[Lower(key)] = val;
  }
  return out;
}

// Weak decoding of one value into an integer, as a lenient decoder would:
// numbers (floats truncated), booleans as 1/0, texts holding an integer.
velk::Result<int64_t> DecodeInt(const std::string& name, const Value& v) {
  if (std::holds_alternative<int64_t>(v)) return std::get<int64_t>(v);
  if (std::holds_alternative<double>(v)) {
    double d = std::get<double>(v);
    // The 9.2e18 bound keeps the cast below INT64_MAX, which is about 9.22e18. Within it the
    // fraction is truncated toward zero, so -3.9 gives -3.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return velk::Error("cannot parse '" + name + "' as int");
    return static_cast<int64_t>(d);
  }
  if (std::holds_alternative<bool>(v)) return std::get<bool>(v) ? 1 : 0;
  if (std::holds_alternative<std::string>(v)) {
    const std::string& s = std::get<std::string>(v);
    // An empty text decodes as 0; other texts use the same Go integer syntax as the parsers.
    if (s.empty()) return 0;
    if (auto i = ParseGoInt(s)) return *i;
    return velk::Error("cannot parse '" + name + "' as int: strconv.ParseInt: parsing " + Quote(s) +
                       ": invalid syntax");
  }
  // Reached only by an empty Value, that is, by null, nested or otherwise unsupported input.
  return velk::Error("'" + name + "' expected type 'int', got unconvertible type");
}

}  // namespace

// Escapes the quote, the backslash and \n, \r, \t by name, and other bytes below 0x20 and DEL as
// \xNN. Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; a tab between a and b
// becomes "a\tb", quotes included.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const config& Config() { return g_config; }

const std::vector<std::string>& ConfigExtensions() {
  // The order sets precedence: within one folder, config.json is preferred over config.toml and
  // all the rest.
  static const std::vector<std::string> exts = {"json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl"};
  return exts;
}

// Folders are searched in the order given, and every extension is tried in one folder before the
// next, so ./config.hcl is preferred over ../config.json. A filesystem error counts as not found,
// and any existing entry of that name, a directory too, is returned.
velk::Result<std::filesystem::path> FindConfigFile(const std::vector<std::filesystem::path>& folders) {
  for (const auto& dir : folders) {
    for (const auto& ext : ConfigExtensions()) {
      std::filesystem::path p = dir / ("config." + ext);
      std::error_code ec;
      if (std::filesystem::exists(p, ec)) return p;
    }
  }
  // The folder list is written space-separated inside brackets and then quoted as a whole, e.g.
  // "[/srv/a /srv]".
  std::string list = "[";
  for (size_t i = 0; i < folders.size(); ++i) list += (i ? " " : "") + velk::U8String(folders[i]);
  list += "]";
  return velk::Error("Config File " + Quote("config") + " Not Found in " + Quote(list));
}

namespace {

velk::Result<Values> ParseValues(const std::string& text, const std::string& ext) {
  // Starts from the unsupported-type error so that an unknown extension falls through every
  // branch. The "While parsing config" prefix is added to that error as well.
  velk::Result<Values> parsed = velk::Error("Unsupported Config Type " + Quote(ext));
  if (ext == "json")
    parsed = ParseJSON(text);
  else if (ext == "toml")
    parsed = ParseTOML(text);
  else if (ext == "yaml" || ext == "yml")
    parsed = ParseYAML(text);
  else if (ext == "properties" || ext == "props" || ext == "prop")
    parsed = ParseProperties(text);
  else if (ext == "hcl")
    parsed = ParseHCL(text);
  if (!parsed) return velk::Error("While parsing config: " + parsed.error().Text());
  return parsed;
}

// The lookup key is lower case because every parser lowers its keys, so APIPort, apiport and
// APIPORT all match. A missing key leaves the port at 0, and other keys are ignored.
velk::Result<config> Decode(const Values& values) {
  config c;
  auto it = values.find("apiport");
  if (it != values.end()) {
    auto v = DecodeInt("APIPort", it->second);
    if (!v) return v.error();
    c.APIPort = *v;
  }
  return c;
}

velk::Result<Values> ReadValues(const std::filesystem::path& file) {
  // Binary mode hands the bytes to the parser unchanged, without line-ending translation.
  std::ifstream in(file, std::ios::binary);
  if (!in) return velk::Error("open " + velk::U8String(file) + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return velk::Error("read " + velk::U8String(file) + ": " + std::strerror(errno));
  std::string ext = velk::U8String(file.extension());
  // extension() keeps the leading dot. Once it is dropped and the text lowered, config.YML picks
  // the yml parser, while a name without an extension gets the unsupported-type error.
  if (!ext.empty()) ext.erase(0, 1);
  return ParseValues(buf.str(), Lower(ext));
}

}  // namespace

velk::Result<config> ParseConfig(const std::string& text, const std::string& ext) {
  auto values = ParseValues(text, Lower(ext));
  if (!values) return values.error();
  return Decode(*values);
}

velk::Result<config> ReadConfigFile(const std::filesystem::path& file) {
  auto values = ReadValues(file);
  if (!values) return values.error();
  return Decode(*values);
}

void LoadConfig() {
  if (g_config_set) return;
  Logger& log = LoggerStderr();
  g_config = config{};
  // lexically_normal keeps a trailing separator after an absolute "." or "..". The loop below
  // removes it, except on a bare root, so the not-found message lists plain folder names.
  std::vector<std::filesystem::path> folders = {std::filesystem::absolute(".").lexically_normal(),
                                                std::filesystem::absolute("..").lexically_normal()};
  for (auto& f : folders) {
    std::string s = velk::U8String(f);
    if (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) f = s.substr(0, s.size() - 1);
  }
  log.Println("Buscando Archivo de configuracion...");
  auto file = FindConfigFile(folders);
  // Every failing step ends the process with exit status 2 through Unrecoverable, so a failed load
  // never returns to the caller.
  if (!file) Unrecoverable(file.error().Text());
  auto values = ReadValues(*file);
  if (!values) Unrecoverable(values.error().Text());
  log.Println("OK");
  log.Println("Decodificando configuracion...");
  auto cfg = Decode(*values);
  if (!cfg) Unrecoverable(cfg.error().Text());
  // The flag is set only after the decoded config is stored, so any later call returns at once and
  // keeps this value.
  g_config = *cfg;
  g_config_set = true;
  log.Println("OK");
}

}  // namespace app

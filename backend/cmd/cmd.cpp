/*
 * Runs the command-line front end. Execute builds a CLI11 parser whose subcommands come from
 * kCommands, but first checks the words and flags itself, so unknown commands and flags get fixed
 * messages with suggestions or help. After parsing it runs the chosen command and returns an
 * Outcome saying whether the process should exit and with what status. httpdebug only switches the
 * router to debug mode and an unknown help topic only prints usage; both return a default Outcome.
 * ParseFlags passes argv without the program name and exits when the Outcome asks for it.
 */
#include "cmd/cmd.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/logger.h"
#include "app/version.h"
#include "model/cuenta.h"
#include "model/db.h"
#include "platform/platform.h"
#include "router/router.h"

namespace cmd {

namespace {

constexpr const char* kRoot = "velk-bkup";

struct Command {
  const char* name;
  const char* short_text;
};

// In the order the help lists them.
constexpr Command kCommands[] = {
    {"help", "Help about any command"},
    {"httpdebug", "Inicia en modo debug de las peticiones http"},
    {"resetpswd", "Resetea la contraseña de administrador para posteriormente establecera en el navegador"},
    {"version", "Muestra el numero de version"},
};

bool isCommand(const std::string& word) {
  return std::any_of(std::begin(kCommands), std::end(kCommands), [&](const Command& c) { return word == c.name; });
}

// Case-insensitive edit distance that keeps only two rows of the table. For example, "verison"
// against "version" costs two substitutions, which is close enough to be suggested.
std::size_t levenshtein(const std::string& a, const std::string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t sub = prev[j - 1] + (std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                                               std::tolower(static_cast<unsigned char>(b[j - 1]))
                                           ? 0
                                           : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// "\n\nDid you mean this?\n\tversion\n" for close command names, else "".
std::string suggestions(const std::string& typed) {
  std::string out;
  for (const Command& c : kCommands) {
    std::string name = c.name;
    if (name == "help") continue;
    // A name qualifies within distance 2 or when the typed word is its prefix, so "re" suggests
    // resetpswd; help is never suggested.
    if (levenshtein(typed, name) <= 2 || (!typed.empty() && name.rfind(typed, 0) == 0)) out += "\t" + name + "\n";
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

// The first word that is not a flag (flags take no values here), if any.
std::optional<std::string> firstWord(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return std::nullopt;
    // A lone "-" counts as a word, while "--" ends the search with no word.
    if (a.size() < 2 || a[0] != '-') return a;
  }
  return std::nullopt;
}

// The error for the first flag that no command knows (only -h/--help exist).
std::optional<std::string> unknownFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    if (a == "--help" || a == "-h") continue;
    // Long flags are reported without any "=value". In a short cluster, the first letter other
    // than h is reported, so "-hx" names 'x'.
    if (a[1] == '-') return "unknown flag: " + a.substr(0, a.find('='));
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i] != 'h') return fmt::format("unknown shorthand flag: '{}' in {}", a[i], a);
    }
  }
  return std::nullopt;
}

std::string helpOf(const CLI::App& app, const std::string& usage_name) {
  return app.get_formatter()->make_help(&app, usage_name, CLI::AppFormatMode::Normal);
}

// Logs through the error logger, which writes to standard output and, once InitLoggers has run, to
// error.log; the Outcome asks for exit status 1.
Outcome fail(const std::string& error) {
  app::LoggerError().Println("Falla al executar comandos:", error);
  return Outcome{true, 1};
}

Outcome resetPswd() {
  velk::Status st;
  try {
    st = model::DeletePwsd();
  } catch (const model::TxBeginError& e) {
    st = velk::Error(e.what());
  }
  if (!st) {
    app::LoggerError().Println("Falla al resetar la contraseña de Administrador:", st.error());
    return Outcome{true, 1};
  }
  app::LoggerInfo().Println("Contraseña de Administrador reseteada");
  return Outcome{true, 0};
}

}  // namespace

Outcome Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App root{"", kRoot};
  root.set_help_flag("-h,--help", std::string("help for ") + kRoot);
  root.footer(fmt::format("Use \"{} [command] --help\" for more information about a command.", kRoot));
  std::map<std::string, CLI::App*> subs;
  for (const Command& c : kCommands) {
    CLI::App* sub = root.add_subcommand(c.name, c.short_text);
    sub->set_help_flag("-h,--help", std::string("help for ") + c.name);
    sub->allow_extras();  // further arguments are accepted and ignored
    subs[c.name] = sub;
  }
  // Allows at most one subcommand; when none is chosen, the root help is printed below.
  root.require_subcommand(0, 1);

  // Unknown commands and flags are told apart here, before the parser, so
  // that both get the same wording whatever their position.
  if (auto word = firstWord(args); word && !isCommand(*word)) {
    std::string e = fmt::format("unknown command \"{}\" for \"{}\"{}", *word, kRoot, suggestions(*word));
    err << "Error: " << e << "\n" << fmt::format("Run '{} --help' for usage.", kRoot) << "\n";
    err.flush();
    return fail(e);
  }
  if (auto e = unknownFlag(args)) {
    CLI::App* shown = &root;
    // The word found here is a known command, since unknown ones returned above, so the map lookup
    // never adds an entry.
    if (auto word = firstWord(args)) shown = subs[*word];
    err << "Error: " << *e << "\n"
        << helpOf(*shown, shown == &root ? kRoot : fmt::format("{} {}", kRoot, shown->get_name()));
    err.flush();
    return fail(*e);
  }

  // CLI11's vector overload of parse consumes arguments from the back, so they are passed in
  // reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // root.help() shows the help of the command the request was made on.
    out << root.help();
    out.flush();
    return Outcome{true, 0};
  } catch (const CLI::ParseError& e) {
    err << "Error: " << e.what() << "\n" << helpOf(root, kRoot);
    err.flush();
    return fail(e.what());
  }

  auto chosen = root.get_subcommands();
  if (chosen.empty()) {
    out << helpOf(root, kRoot);
    out.flush();
    return Outcome{true, 0};
  }
  CLI::App* sub = chosen.front();
  const std::string& name = sub->get_name();
  if (name == "version") {
    out << app::kVersion << "\n";
    out.flush();
    return Outcome{true, 0};
  }
  if (name == "resetpswd") return resetPswd();
  if (name == "httpdebug") {
    router::SetMode(router::Mode::kDebug);
    router::SetPrintRequests(true);
    return Outcome{};
  }
  // help [topic...]
  std::vector<std::string> topic = sub->remaining();
  // help with no topic prints the root help; a known topic prints that command's help under its
  // full usage name.
  if (topic.empty()) {
    out << helpOf(root, kRoot);
    out.flush();
    return Outcome{true, 0};
  }
  if (auto it = subs.find(topic.front()); it != subs.end()) {
    out << helpOf(*it->second, fmt::format("{} {}", kRoot, it->first));
    out.flush();
    return Outcome{true, 0};
  }
  // No such topic: say so, show the usage, and let start-up go on.
  std::string words;
  for (const auto& t : topic) words += (words.empty() ? "`" : " `") + t + "`";
  err << "Unknown help topic [" << words << "]\n" << helpOf(root, kRoot);
  err.flush();
  return Outcome{};
}

void ParseFlags(int argc, const char* const* argv) {
  // argv[0], the program name, is dropped; an Outcome whose exit flag is unset lets the caller
  // continue start-up.
  std::vector<std::string> args(argv + 1, argv + argc);
  Outcome o = Execute(args, std::cout, std::cerr);
  if (o.exit) platform::ExitNow(o.status);
}

}  // namespace cmd

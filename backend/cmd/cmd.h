// The agent's command line: velk-bkup [resetpswd | httpdebug | version | help].
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace cmd {

// What start-up does after the command line has been handled.
struct Outcome {
  bool exit = false;  // end the process now...
  int status = 0;     // ...with this status
};

// Parses args (the arguments after the program name) and runs the command
// they name, writing the parser's texts to out (help, version) and err
// (errors, usage). Commands:
//   version    prints "1.1.1" and a line feed; exit 0
//   resetpswd  removes the stored administrator password; exit 0, or 1 with
//              "Falla al resetar la contraseña de Administrador:" logged
//   httpdebug  HTTP debug mode and request printing; start-up goes on
//   help [cmd], -h, --help on any command: the help text; exit 0. `help`
//              with a word that names no command prints the no-such-topic
//              line and the usage on err, and start-up goes on.
// Further arguments after a command are ignored. An unknown command or flag
// prints the parser's error on err, logs "Falla al executar comandos:" and
// the error through the error logger, and asks for exit 1.
Outcome Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Start-up step for a process started with at least one argument: runs
// Execute on argv[1..] with standard output and standard error, and ends the
// process when the command asks for it.
void ParseFlags(int argc, const char* const* argv);

}  // namespace cmd

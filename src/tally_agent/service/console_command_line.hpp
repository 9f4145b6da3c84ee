// The maintenance command line of the connector (`tally_agent <verb>`): run the service in the
// foreground, report whether a connector runs and what its last health snapshot says, stop the
// running connector through its graceful stop, list Tally's open companies, and delete the
// local store. One call per process; the verbs read and write only the data directory they are
// given.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tally_agent::console {

// How long `stop` waits for the connector to end (WEXEL_STOP_WAIT_S shortens it): the stop
// sequence's own bounds (the command bridge's grace and the service's exit wait) with room to
// spare.
inline constexpr double STOP_WAIT_S = 60.0;

struct ConsoleContext {
  std::filesystem::path data_dir;
  std::string program = "tally_agent";  // named in the usage line
  std::istream* in = nullptr;           // the answer of reset's question
  std::ostream* out = nullptr;
  // The connector service (logging, settings and signal handling are set up before it runs);
  // answers its result code. Absent: run_connector_service with the environment's options.
  std::function<int()> run_service;
};

// Dispatches on the first argument (lower-cased; none means run) and answers the exit code.
int console_main(const std::vector<std::string>& args, ConsoleContext& context);

int cmd_run(ConsoleContext& context);
int cmd_status(ConsoleContext& context);
int cmd_stop(ConsoleContext& context);
int cmd_companies(ConsoleContext& context);
int cmd_reset(ConsoleContext& context);
void print_help(ConsoleContext& context);

}  // namespace tally_agent::console

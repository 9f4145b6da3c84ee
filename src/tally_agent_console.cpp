// The connector's maintenance console: `tally_agent [run|status|stop|companies|reset|help]`.
// `run` boots the process as the run role does; the other verbs only find the data directory
// and touch nothing else before they act.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/service/console_command_line.hpp"

int main(int argc, char** argv) {
  using namespace tally_agent;
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const std::string verb = args.empty() ? "run" : ascii_lower(args.front());
  console::ConsoleContext context;
  if (verb == "run") {
    context.data_dir = bootstrap_process(std::string_view("run"));
  } else {
    const DataDirResolution resolved = resolve_data_dir(DataDirInputs::from_environment(), *system_wall_clock());
    if (!resolved.ok) {
      std::cerr << resolved.critical << std::endl;
      return 1;
    }
    set_app_data_dir(resolved.dir);
    context.data_dir = resolved.dir;
  }
  const int code = console::console_main(args, context);
  if (verb != "run") return code;
  // Workers of the syncs and refreshes that outlive their pass may still be winding down;
  // the process ends without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

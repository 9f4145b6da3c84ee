// The settings record over any config.json: load never throws, and what it loaded survives a
// save and a second load unchanged (the saved file keeps the keys of other writers, and an
// unreadable file is moved aside rather than overwritten).
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fuzz_input.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tally_agent;
  fuzz::quiet_logs();
  const fs::path dir = fuzz::fresh_scratch("settings");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::check(atomic_write_text(dir / CONFIG_FILE, bytes), "the test can write config.json");

  ConfigLoadOptions options;
  options.data_dir = dir;
  options.provision_candidates = {dir / "no-provision-here.json"};
  const Config first = Config::load(options);
  std::string error;
  fuzz::check(first.save({}, &error), "a loaded record saves", error);
  const Config second = Config::load(options);

  auto a = first.to_json();
  auto b = second.to_json();
  a.erase("source_path");
  b.erase("source_path");
  fuzz::check(a == b, "a saved record loads back the same", a.dump() + " / " + b.dump());
  const auto saved = read_json_object_file(dir / CONFIG_FILE);
  fuzz::check(saved.has_value(), "the saved config.json is a JSON object");
  if (const auto original = nlohmann::json::parse(bytes, nullptr, false); original.is_object()) {
    for (const auto& [key, value] : original.items()) {
      fuzz::check(saved->contains(key), "a save keeps every key of the file", key);
    }
  }
  return 0;
}

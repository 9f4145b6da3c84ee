// The JSON state files read from the data directory: the common readers (nothing, or a value
// of the kind asked for), the device identity (a device id always, and nothing the file held
// is lost: the file stays, is moved aside, or its content is kept) and the provision step.
// The first byte picks the file the rest becomes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/provision.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/security.hpp"

namespace fs = std::filesystem;

namespace {

// Puts one file of arbitrary bytes through three readers. Nothing is caught here, so an exception
// from a reader, or from dump() on a value that cannot be serialized, ends the run as a crash.
void readers(const fs::path& file) {
  using namespace tally_agent;
  std::string error;
  if (const auto value = read_json_file(file, &error)) {
    value->dump();
  } else {
    // error starts empty, so a non-empty text can only come from the reader that just returned
    // nothing.
    fuzz::check(!error.empty(), "an unread file says why");
  }
  if (const auto value = read_ordered_json_file(file)) value->dump();
  if (const auto object = read_json_object_file(file, &error)) {
    fuzz::check(object->is_object(), "the object reader answers only objects");
  }
}

bool some_file_holds(const fs::path& dir, std::string_view bytes) {
  std::error_code ec;
  // A folder that cannot be opened gives an empty walk through ec, and the answer is then false.
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    // Files are compared by whole content whatever their name or subfolder, and one that cannot be
    // read is passed over.
    if (const auto text = tally_agent::read_file_text(entry.path()); text && *text == bytes) return true;
  }
  return false;
}

void identity(const fs::path& dir, std::string_view bytes) {
  using namespace tally_agent;
  // The file is in place before the Security object is built, so that object starts out with the
  // fuzzed bytes on disk.
  fuzz::check(atomic_write_text(dir / IDENTITY_FILE, bytes), "the test can write identity.json");
  // options carries only a pointer to health. Declared before security, health is destroyed after
  // it, so the pointer stays valid for as long as security exists.
  role_health::RoleHealth health("fuzz");
  SecurityOptions options;
  options.data_dir = dir;
  // Home lies inside the scratch folder too, so whatever is put there goes when the folder is next
  // emptied.
  options.home = dir / "home";
  options.version = "0.0.0";
  options.health = &health;
  Security security(options);
  fuzz::check(!security.device_id().empty(), "there is always a device id");
  if (some_file_holds(dir, bytes)) return;
  const auto original = nlohmann::ordered_json::parse(bytes, nullptr, false);
  fuzz::check(original.is_object(), "an identity file that is not an object is kept aside");
  const auto held = security.identity();
  for (const auto& [key, value] : original.items()) {
    if (key == "device_id") continue;
    fuzz::check(held.contains(key) && held[key] == value, "nothing the identity file held is lost", key);
  }
}

void provision_step(const fs::path& dir, std::string_view bytes) {
  using namespace tally_agent;
  const fs::path file = dir / "incoming" / std::string(PROVISION_FILE);
  fuzz::check(atomic_write_text(file, bytes), "the test can write the provision file");
  const auto taken = provision::load_step(dir, {file}, *system_wall_clock());
  // Taking nothing is an allowed outcome for arbitrary bytes; the property binds only what was
  // accepted.
  if (taken) fuzz::check(taken->is_object(), "an accepted provision is an object");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  fuzz::Input input(data, size);
  const std::uint8_t pick = input.byte();
  const std::string_view bytes = input.rest();
  // Emptied before anything is written, so files left by an earlier input cannot change this one's
  // result and a crash input replays alone.
  const fs::path dir = fuzz::fresh_scratch("files");

  const fs::path plain = dir / "state.json";
  fuzz::check(tally_agent::atomic_write_text(plain, bytes), "the test can write a state file");
  readers(plain);
  // The readers have run for every input by now, and the first byte only adds a step: 7 gives 1
  // and runs identity, while 0, also the value for an empty input, adds nothing.
  switch (pick % 3) {
    case 0: break;
    case 1: identity(dir, bytes); break;
    case 2: provision_step(dir, bytes); break;
  }
  return 0;
}

// The `run` role's line about missing settings: said when nothing gives this PC a firm, with
// the place of config.json and what is missing; never said when a firm, a provision file or
// an earlier registration lets the connector register.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/tray/run_settings.hpp"

namespace tally_agent::tray {
namespace {

namespace fs = std::filesystem;

// Builds a small installation for each row of a table and asks missing_run_settings whether the
// `run` role has something to report. A row gives the settings object, the files in the data
// directory and the environment variables, so a firm can come from several sources. The answer is
// optional: an empty one means the connector can register, a filled one is the line to print. The
// wording is checked only for rows that expect a line.
TEST(RunSettings, TheLineNamesWhatIsMissingAndWhereConfigJsonGoes) {
  // The machine running the tests may have these variables set; nullopt takes them out, so a value
  // comes from a row's own env list alone.
  env::ScopedEnv tenant("WEXEL_TENANT_ID", std::nullopt), firm("WEXEL_FIRM_ID", std::nullopt),
      cloud("WEXEL_CLOUD_URL", std::nullopt);
  struct Case {
    const char* name;
    ordered_json settings;
    std::vector<std::pair<const char*, const char*>> files;  // (file name, text) in the data directory
    std::vector<std::pair<const char*, const char*>> env;
    bool said;
    // Looked at only when said is true; in the silent rows its value plays no part.
    bool names_cloud_url;
  };
  const std::vector<Case> cases = {
      {"no settings at all", ordered_json::object(), {}, {}, true, true},
      {"a cloud but no firm", {{"cloud_url", "https://wexel.example"}}, {}, {}, true, false},
      {"the unpaired default firm", {{"tenant_id", " Default "}, {"wexel_url", "https://w.example"}}, {}, {}, true, false},
      {"a firm", {{"tenant_id", "My-Firm"}}, {}, {}, false, false},
      {"a firm from the environment", ordered_json::object(), {}, {{"WEXEL_FIRM_ID", "My-Firm"}}, false, false},
      {"a cloud from the environment", ordered_json::object(), {}, {{"WEXEL_CLOUD_URL", "https://e.example"}}, true,
       false},
      {"a provision file", ordered_json::object(), {{"wexel_connector_provision.json", R"({"tenant_id": "F"})"}}, {},
       false, false},
      {"an earlier registration", ordered_json::object(),
       {{"identity.json", R"({"agent_id": "a-1", "agent_token": "t-1"})"}}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const TrayPlace place = TrayPlace::in(dir.path());
    for (const auto& [name, text] : c.files) std::ofstream(dir / name) << text;
    // Keeps the row's variables in force until the end of this loop pass, so they cover the call
    // below and do not reach the next row.
    std::vector<std::unique_ptr<env::ScopedEnv>> scoped;
    for (const auto& [name, value] : c.env) scoped.push_back(std::make_unique<env::ScopedEnv>(name, value));
    const auto line = missing_run_settings(place, c.settings);
    ASSERT_EQ(line.has_value(), c.said) << line.value_or("");
    if (!line) continue;
    EXPECT_TRUE(line->starts_with("HEADLESS: this PC is not linked to a firm and `run` does not pair it. Missing in " +
                                  (dir / "config.json").string() + ": tenant_id (the firm this PC works for)"))
        << *line;
    EXPECT_EQ(line->find("cloud_url (else https://api.wexel.app is used)") != std::string::npos, c.names_cloud_url)
        << *line;
    // The text has to stay a single log line, even with the path and several missing settings in
    // it.
    EXPECT_EQ(line->find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace tally_agent::tray

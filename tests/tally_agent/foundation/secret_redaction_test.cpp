// The credentials the process holds never reach its log file, whichever module logs them and
// whatever form they have: Security, Config and the log set-up register and apply them.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/foundation/utils.hpp"

namespace tally_agent {
namespace {

TEST(SecretRedaction, CredentialsLoadedAtStartNeverReachTheLogFile) {
  testing::TempDir dir;
  ASSERT_TRUE(atomic_write_text(dir / "identity.json",
                                R"({"device_id": "d-1", "agent_id": "a-1", "agent_token": "plainTOKEN-4711-abcdef"})"));
  ASSERT_TRUE(atomic_write_text(dir / "config.json", R"({"firm_token": "firmSECRET99", "api_key": "keyVALUE42"})"));

  SecurityOptions options;
  options.data_dir = dir.path();
  Security security(options);
  ConfigLoadOptions load;
  load.data_dir = dir.path();
  Config config = Config::load(load);
  ASSERT_EQ(config.firm_token, "firmSECRET99");

  ASSERT_NE(utils::setup_logging(dir.path(), "run"), nullptr);
  log::get_logger("TallyClient")
      .warning("LEAK_CHECK token=%s firm=%s key=%s", *security.credentials().agent_token, config.firm_token,
               config.api_key);
  log::clear_handlers();

  const auto text = read_file_text(dir / "connector-run.log");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("LEAK_CHECK"), std::string::npos);
  for (const char* secret : {"plainTOKEN-4711-abcdef", "firmSECRET99", "keyVALUE42"}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }
}

TEST(SecretRedaction, ValuesCarriedBesideTheLineAreRedactedToo) {
  event_log::register_secret("fieldSECRET-5150");
  auto capture = std::make_shared<log::CaptureHandler>();
  auto redacting = event_log::redacting_handler(capture);
  log::Record record{"VedivUvaveviza", log::Level::Error, "upload failed for fieldSECRET-5150",
                     std::chrono::system_clock::now(), "main",
                     log::LogValue::Json{{"body", "denied: fieldSECRET-5150"}, {"status", 403}}};
  redacting->emit(record);
  const auto got = capture->records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "upload failed for <redacted>");
  EXPECT_EQ(got[0].fields["body"], "denied: <redacted>");
  EXPECT_EQ(got[0].fields["status"], 403);
}

}  // namespace
}  // namespace tally_agent

/*
 * Takes the checks on a signed request one by one and then together: reading the time, its allowed
 * window, the nonce memory, the rising sequence, the guard that joins these, and the signature in
 * front of them. Command validation and the idempotency journal follow. The current time is passed
 * in as a number, so edges can be hit to the half second. A rule that runs through the tests is
 * that a refused input leaves the stored state as it was.
 */
#include "tally_agent/supervisor/recovery/recovery_verifier.hpp"

#include <gtest/gtest.h>

namespace tally_agent::recovery::verifier {
namespace {

using nlohmann::json;

constexpr double kNow = 1772357405.0;  // 2026-03-01T09:30:05Z

TEST(IsoInstant, ReadsZonesAndTellsWhenThereIsNone) {
  struct Case {
    const char* text;
    // Empty for text that must not parse; the zone flag is then not looked at.
    std::optional<double> epoch;
    bool zone;
  };
  // Different spellings of one instant: 15:00:05 less 5:30 and 04:30:05 plus 5:00 both give
  // 09:30:05 UTC. Text without a zone is read as UTC but flagged, and missing parts count as zero,
  // so the bare date lies 34205 seconds earlier. 2026 is no leap year, so 29 February is refused.
  const std::vector<Case> cases = {
      {"2026-03-01T09:30:05Z", kNow, true},
      {"2026-03-01T09:30:05+00:00", kNow, true},
      {"2026-03-01T15:00:05+05:30", kNow, true},
      {"2026-03-01T04:30:05-0500", kNow, true},
      {"2026-03-01T09:30:05.5+00:00", kNow + 0.5, true},
      {"2026-03-01 09:30:05", kNow, false},
      {"2026-03-01T09:30", kNow - 5, false},
      {"2026-03-01", kNow - (9 * 3600 + 30 * 60 + 5), false},
      {"2026-02-29T00:00:00Z", std::nullopt, false},
      {"2026-13-01T00:00:00Z", std::nullopt, false},
      {"2026-03-01T24:00:00Z", std::nullopt, false},
      {"2026-03-01T09:30:05+00:00 extra", std::nullopt, false},
      {"yesterday", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = parse_iso_instant(c.text);
    // An ASSERT, because the lines below read the value and must not run when parsing and
    // expectation disagree.
    ASSERT_EQ(got.has_value(), c.epoch.has_value()) << c.text;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->epoch_seconds, *c.epoch) << c.text;
    EXPECT_EQ(got->has_zone, c.zone) << c.text;
  }
}

TEST(ValidateTimestamp, WindowEdges) {
  struct Case {
    double offset;  // timestamp = now - offset
    const char* code;
  };
  // Both edges belong to the window: 300 seconds old and 60 seconds ahead still pass, while half a
  // second more age or one second more lead does not.
  for (const Case& c : {Case{300, "OK"}, Case{300.5, "TIMESTAMP_TOO_OLD"}, Case{-60, "OK"},
                        Case{-61, "TIMESTAMP_TOO_FAR_IN_FUTURE"}, Case{0, "OK"}}) {
    const double t = kNow - c.offset;
    const auto v = validate_timestamp(utc_isoformat(t), kNow);
    EXPECT_EQ(v.code, c.code) << c.offset;
    EXPECT_EQ(v.accepted, std::string(c.code) == "OK");
    // A time outside the window still reports its age, negative when it lies ahead; a time that
    // has no zone reports none.
    ASSERT_TRUE(v.age_seconds);
    EXPECT_NEAR(*v.age_seconds, c.offset, 1e-6);
  }
  EXPECT_EQ(validate_timestamp("2026-03-01T09:30:05", kNow).code, "TIMEZONE_REQUIRED");
  EXPECT_FALSE(validate_timestamp("2026-03-01T09:30:05", kNow).age_seconds);
  EXPECT_EQ(validate_timestamp("not a time", kNow).code, "MALFORMED_TIMESTAMP");
}

TEST(NonceGuard, LengthAndTenMinuteMemory) {
  NonceGuard guard;
  // Sixteen characters is the shortest nonce accepted, so fifteen fail even when they are new.
  EXPECT_FALSE(guard.accept(std::string(15, 'a'), kNow));
  const std::string nonce(16, 'a');
  EXPECT_TRUE(guard.accept(nonce, kNow));
  EXPECT_FALSE(guard.accept(nonce, kNow + 1));
  EXPECT_TRUE(guard.seen(nonce, kNow + 600));  // exactly 600 s old is still held
  EXPECT_FALSE(guard.accept(nonce, kNow + 600));
  // The refused attempts at +1 and +600 did not renew the entry. Had they done so, it would still
  // be held here.
  EXPECT_FALSE(guard.seen(nonce, kNow + 600.5));
  EXPECT_TRUE(guard.accept(nonce, kNow + 601));
}

TEST(SequenceGuard, OnlyStrictlyNewerPerKey) {
  // Keeps the highest number accepted for a key, so 4 after 6 is refused although 4 itself was not
  // used before.
  SequenceGuard guard;
  EXPECT_TRUE(guard.accept("d:i", 5));
  EXPECT_FALSE(guard.accept("d:i", 5));
  EXPECT_TRUE(guard.accept("d:i", 6));
  EXPECT_FALSE(guard.accept("d:i", 4));
  // Zero is a valid first number; a negative or missing one is not, and leaves no entry for its
  // key in the snapshot below.
  EXPECT_TRUE(guard.accept("other", 0));
  EXPECT_FALSE(guard.accept("new", -1));
  EXPECT_FALSE(guard.accept("new", std::nullopt));
  const json snap = guard.snapshot();
  EXPECT_EQ(snap, (json{{"d:i", 6}, {"other", 0}}));
  SequenceGuard copy;
  EXPECT_TRUE(copy.restore(snap));
  // The restored copy carries the mark of 6 over, so a restart does not open the way for numbers
  // already used.
  EXPECT_FALSE(copy.accept("d:i", 6));
  EXPECT_FALSE(copy.restore(json{{"d:i", "x"}}));
  EXPECT_FALSE(copy.restore(json::array()));
  EXPECT_FALSE(copy.accept("d:i", 6));  // a malformed state left it as it was
  EXPECT_TRUE(copy.accept("d:i", 7));
}

TEST(ReplayGuard, ARefusedRequestLeavesBothGuardsUnchanged) {
  ReplayGuard replay;
  const std::string nonce = "0123456789abcdef0123";
  EXPECT_EQ(replay.check("k", "2026-03-01T09:30:05Z", nonce, 5, kNow), "OK");
  // The nonce is new but the number 5 is used up. A nonce stored before the sequence check would
  // be lost here and the next line would fail.
  EXPECT_EQ(replay.check("k", "2026-03-01T09:30:05Z", "fresh-nonce-00001", 5, kNow), "SEQUENCE_REPLAY_OR_ROLLBACK");
  // The refused request's nonce stays free for another attempt.
  EXPECT_EQ(replay.check("k", "2026-03-01T09:30:05Z", "fresh-nonce-00001", 6, kNow), "OK");
  // Number 7 would be new, so the old nonce is the reason. The accepted call two lines down shows
  // that 7 was not used up by this.
  EXPECT_EQ(replay.check("k", "2026-03-01T09:30:05Z", nonce, 7, kNow), "NONCE_REPLAY_OR_INVALID");
  // Ten minutes old against a limit of five; again neither the nonce nor the number is consumed.
  EXPECT_EQ(replay.check("k", "2026-03-01T09:20:05Z", "fresh-nonce-00002", 7, kNow), "TIMESTAMP_TOO_OLD");
  EXPECT_EQ(replay.check("k", "2026-03-01T09:30:05Z", "fresh-nonce-00002", 7, kNow), "OK");
}

TEST(VerifySignedRequest, ForgedSignatureNeverTouchesReplayState) {
  const auto pair = generate_ed25519_keypair().value();
  const auto signer = Ed25519Signer::create(pair.private_key).value();
  const auto verifier = Ed25519Verifier::create(pair.public_key).value();
  CanonicalRequest request{"POST",
                           "/api/connector/supervisor/heartbeat/signed",
                           "2026-03-01T09:30:05+00:00",
                           "abcdefabcdefabcdef01",
                           3,
                           "dev",
                           "INS-1",
                           body_sha256(std::string("{}"))};
  ReplayGuard replay;
  std::string forged = signer.sign(request.serialize()).value();
  // Flips one bit and keeps the length, so the signature is well formed but wrong.
  forged[0] = static_cast<char>(forged[0] ^ 1);
  EXPECT_EQ(verify_signed_request(request, forged, verifier, replay, kNow).code, "INVALID_SIGNATURE");
  EXPECT_FALSE(replay.nonces().seen(request.nonce, kNow));
  // The sequence key is the device id and the installation id joined by a colon. Were the guards
  // touched before the signature was checked, a forged request could use up the real device's
  // numbers.
  EXPECT_TRUE(replay.sequences().is_newer("dev:INS-1", 3));
  const auto ok = verify_signed_request(request, signer.sign(request.serialize()).value(), verifier, replay, kNow);
  EXPECT_TRUE(ok.accepted);
  EXPECT_EQ(ok.code, "OK");
  EXPECT_FALSE(replay.sequences().is_newer("dev:INS-1", 3));
  // The same signed request again is a replay.
  EXPECT_EQ(verify_signed_request(request, signer.sign(request.serialize()).value(), verifier, replay, kNow).code,
            "NONCE_REPLAY_OR_INVALID");
}

TEST(ValidateCommand, CoreRules) {
  // A command that passes, with ten minutes left before it expires. Every case below changes a
  // copy of it, so one change explains one code.
  const json good = {{"command_id", "c1"},
                     {"device_id", "dev"},
                     {"installation_id", "INS-1"},
                     {"command_type", "RESTART_CONNECTOR"},
                     {"parameters", {{"reason_code", "X"}}},
                     {"expires_at", "2026-03-01T09:40:05Z"}};
  EXPECT_EQ(validate_command(good, "dev", std::string("INS-1"), kNow), std::nullopt);
  struct Case {
    std::function<void(json&)> change;
    // Empty when the changed command must still be accepted.
    std::optional<std::string> code;
  };
  // A missing installation id passes while a different one does not; "command" may stand for
  // "command_type", and null parameters count as none. An expiry one second before now is already
  // too late, and one without a zone is a bad payload, not an expired command.
  const std::vector<Case> cases = {
      {[](json& c) { c = json::array(); }, "INVALID_PAYLOAD"},
      {[](json& c) { c["command_type"] = "FORMAT_DISK"; }, "UNSUPPORTED_COMMAND"},
      {[](json& c) {
         c.erase("command_type");
         c["command"] = "PING_SUPERVISOR";
         c["parameters"] = nullptr;
       },
       std::nullopt},
      {[](json& c) { c["command_id"] = ""; }, "INVALID_PAYLOAD"},
      {[](json& c) { c.erase("device_id"); }, "INVALID_PAYLOAD"},
      {[](json& c) { c["device_id"] = "other"; }, "WRONG_DEVICE"},
      {[](json& c) { c["installation_id"] = "INS-2"; }, "WRONG_INSTALLATION"},
      {[](json& c) { c.erase("installation_id"); }, std::nullopt},
      {[](json& c) {
         c["parameters"] = {{"url", "http://x"}};
       },
       "INVALID_PARAMETERS"},
      {[](json& c) {
         c["parameters"] = {{"other", 1}};
       },
       "INVALID_PARAMETERS"},
      {[](json& c) { c["parameters"] = "x"; }, "INVALID_PARAMETERS"},
      {[](json& c) { c["expires_at"] = "2026-03-01T09:30:04Z"; }, "COMMAND_EXPIRED"},
      {[](json& c) { c["expires_at"] = "2026-03-01T09:40:05"; }, "INVALID_PAYLOAD"},
      {[](json& c) { c["expires_at"] = "soon"; }, "INVALID_PAYLOAD"},
      {[](json& c) { c["expires_at"] = ""; }, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json c = good;
    cases[i].change(c);
    // The cases have no names, so the index tells which one failed.
    EXPECT_EQ(validate_command(c, "dev", std::string("INS-1"), kNow), cases[i].code) << i;
  }
  // A device that does not know its own installation id skips that comparison.
  EXPECT_EQ(validate_command(good, "dev", std::nullopt, kNow), std::nullopt);
}

TEST(IdempotencyJournal, BeginCompleteAndSnapshots) {
  IdempotencyJournal journal;
  const auto first = journal.begin("k", "h1");
  ASSERT_TRUE(first.record);
  EXPECT_TRUE(first.is_new);
  // The same key and hash return the record already there, still STARTED, so a caller can tell a
  // repeat from new work.
  const auto again = journal.begin("k", "h1");
  ASSERT_TRUE(again.record);
  EXPECT_FALSE(again.is_new);
  EXPECT_EQ(again.record->status, IdempotencyStatus::STARTED);
  // The same key with another hash is a different request under a used key, so it gets an error
  // and no record.
  const auto conflict = journal.begin("k", "h2");
  EXPECT_FALSE(conflict.record);
  EXPECT_EQ(conflict.error, "IDEMPOTENCY_CONFLICT");
  // Only a key that was begun can be completed.
  EXPECT_FALSE(journal.complete("unknown", true, std::nullopt));
  EXPECT_TRUE(journal.complete("k", true, json{{"x", 1}}));
  const json snap = journal.snapshot();
  EXPECT_EQ(snap["k"], (json{{"request_hash", "h1"}, {"status", "SUCCEEDED"}, {"result", {{"x", 1}}}}));
  IdempotencyJournal copy;
  // An entry without a status comes back as STARTED, so work whose end was not recorded does not
  // pass for finished.
  EXPECT_TRUE(copy.restore(json{{"a", json::object()}, {"b", {{"request_hash", "z"}, {"status", "FAILED"}}}}));
  EXPECT_EQ(copy.begin("a", "").record->status, IdempotencyStatus::STARTED);
  EXPECT_EQ(copy.begin("b", "z").record->status, IdempotencyStatus::FAILED);
  // An entry that is no object, or a status that is not known, makes the whole restore fail; the
  // last line shows that the earlier entries survive it.
  EXPECT_FALSE(copy.restore(json{{"a", 1}}));
  EXPECT_FALSE(copy.restore(json{{"a", {{"status", "DONE"}}}}));
  EXPECT_EQ(copy.begin("b", "z").record->status, IdempotencyStatus::FAILED);  // unchanged
}

}  // namespace
}  // namespace tally_agent::recovery::verifier

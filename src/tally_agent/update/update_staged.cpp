/*
 * Checks a staged release again from the signed envelope on disk, in order: the envelope must be
 * readable, its manifest must verify, it must match the journal, and the staging version must be
 * the running one. The first failed step gives the code.
 */
#include "tally_agent/update/update_staged.hpp"

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {

std::optional<std::string> staged_release_refusal(const std::filesystem::path& data_dir, const UpdateJournal& journal,
                                                  const ReleaseTrust& trust, double now) {
  const auto dir = release_dir(data_dir, journal.release_id);
  if (!dir) return std::string("ARTIFACT_CHANGED_ON_DISK");
  const auto envelope = read_json_file(*dir / STAGED_MANIFEST_FILE);
  if (!envelope) return std::string("ARTIFACT_CHANGED_ON_DISK");
  const auto manifest = verify_signed_manifest(*envelope, trust.keys, trust.running_version, trust.terms_revision, now);
  if (!manifest) return manifest.code();
  // A valid signature alone is not enough, since another genuine release's envelope would also
  // verify. Only the journal's hash is lowercased, so "AB12" there matches "ab12" in the manifest.
  if (manifest->release_id != journal.release_id || manifest->version != journal.to_version ||
      manifest->artifact_sha256 != ascii_lower(journal.artifact_sha256) ||
      manifest->build_id != journal.expected_build_id ||
      manifest->program_tree_sha256 != journal.expected_program_tree_sha256) {
    return std::string("ARTIFACT_CHANGED_ON_DISK");
  }
  // The rollback switch names the version that staged the release: it must be this one.
  if (journal.from_version != trust.running_version) return std::string("RUNNING_VERSION_CHANGED");
  return std::nullopt;
}

}  // namespace tally_agent

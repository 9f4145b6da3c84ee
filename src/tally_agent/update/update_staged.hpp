// The last look at a staged release before its installer gets the program: the signed
// envelope kept beside the installer is verified again against the trusted keys, the running
// version and the current time, and it must be the release the journal staged, staged by
// exactly the version that runs now. So a release staged long ago never goes in after it
// expired, nor over a newer version installed meanwhile, whatever the cloud answers or fails
// to answer. Reads its files only; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tally_agent/update/update_journal.hpp"
#include "tally_agent/update/update_manifest.hpp"

namespace tally_agent {

// What a staged release is checked against: this installation's trust and version.
struct ReleaseTrust {
  TrustedKeys keys;
  std::string running_version;
  std::string terms_revision;  // the accepted terms revision
};

// Nothing when the staged release of `journal` may go to its installer at `now`; otherwise the
// code that ends it: ARTIFACT_CHANGED_ON_DISK (no readable envelope beside the installer, or
// one that names another release than the journal), the manifest's own refusals
// (SIGNATURE_INVALID, RELEASE_NOT_YET_VALID, RELEASE_EXPIRED, NON_UPGRADE_REFUSED,
// TERMS_ACCEPTANCE_REQUIRED, ...), or RUNNING_VERSION_CHANGED (staged by another version).
std::optional<std::string> staged_release_refusal(const std::filesystem::path& data_dir, const UpdateJournal& journal,
                                                  const ReleaseTrust& trust, double now);

}  // namespace tally_agent

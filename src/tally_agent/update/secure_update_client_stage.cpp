// Staging of a verified release: the journal moves, the installer download through a ".part"
// file in the release folder, and the signed envelope kept beside it.
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>

#include "platform/durable_file.hpp"
#include "platform/process.hpp"
#include "tally_agent/cloud/http_client.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/update/secure_update_client.hpp"
#include "tally_agent/update/update_journal.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

// Journal states from which a newly offered release starts a fresh record.
const std::set<std::string, std::less<>>& fresh_start_states() {
  static const std::set<std::string, std::less<>> states = {"IDLE",      "OFFERED",     "DOWNLOADING", "DOWNLOADED",
                                                            "COMMITTED", "FAILED_SAFE", "ROLLED_BACK"};
  return states;
}

std::string unique_part() {
  static std::atomic<unsigned long long> counter{0};
  std::ostringstream out;
  out << std::hex << platform::current_pid() << "-" << counter.fetch_add(1) << "-"
      << std::chrono::steady_clock::now().time_since_epoch().count();
  return out.str();
}

// Deletes the download in progress whatever way staging ends.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  ~PartFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

UpdateResult<fs::path> SecureUpdateClient::download_installer(const ReleaseManifest& manifest, const fs::path& dir) const {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::optional<platform::DurableFile> file;
  fs::path part_path;
  for (int tries = 0; tries < 5 && !file; ++tries) {
    part_path = dir / ("installer." + unique_part() + ".part");
    file = platform::DurableFile::create_new(part_path);
  }
  if (!file) return update_refusal("ARTIFACT_WRITE_FAILED");
  PartFile part(part_path);

  const auto limit = static_cast<std::uint64_t>(manifest.artifact_size);
  std::uint64_t total = 0;
  std::uint64_t discarded = 0;
  bool oversize = false;
  bool write_failed = false;
  std::string block;
  block.reserve(FILE_DIGEST_BLOCK_BYTES);
  auto sink = [&](int status, std::string_view piece) {
    if (status != 200) {
      // Not the installer: nothing is written, and an endless error body is not read.
      discarded += piece.size();
      return discarded <= UPDATE_ANSWER_MAX_BYTES;
    }
    total += piece.size();
    if (total > limit) {
      oversize = true;
      return false;
    }
    while (!piece.empty()) {
      const std::size_t take = std::min(piece.size(), FILE_DIGEST_BLOCK_BYTES - block.size());
      block.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (block.size() == FILE_DIGEST_BLOCK_BYTES) {
        if (!file->write(block)) {
          write_failed = true;
          return false;
        }
        block.clear();
      }
    }
    return true;
  };
  auto response = exchange("GET", manifest.artifact_url, nullptr, ARTIFACT_DOWNLOAD_MAX_S, settings_.timeout_s, sink);
  if (oversize) return update_refusal("ARTIFACT_SIZE_MISMATCH");
  if (write_failed) return update_refusal("ARTIFACT_WRITE_FAILED");
  if (!response) return response.error();
  if (response->status != 200 || response->failure != HttpFailure::None) return update_refusal("ARTIFACT_HTTP_ERROR");
  if ((!block.empty() && !file->write(block)) || !file->sync() || !file->close()) {
    return update_refusal("ARTIFACT_WRITE_FAILED");
  }
  // Checked before it takes the installer's name, so a wrong file never bears it.
  if (auto checked = verify_artifact(part.path(), manifest); !checked) return checked.error();
  const fs::path installer = dir / STAGED_INSTALLER_FILE;
  fs::rename(part.path(), installer, ec);
  if (ec) return update_refusal("ARTIFACT_WRITE_FAILED");
  return installer;
}

UpdateResult<fs::path> SecureUpdateClient::stage(const ReleaseManifest& manifest) const {
  const fs::path journal_path = update_journal_path(settings_.data_dir);
  auto dir = release_dir(settings_.data_dir, manifest.release_id);
  if (!dir) return dir.error();
  // Only a release verified from its signed envelope is staged.
  if (!manifest.envelope.is_object()) return update_refusal("ENVELOPE_INVALID");
  auto loaded = load_update_journal(journal_path);
  if (!loaded) return loaded.error();
  UpdateJournal journal = std::move(loaded).value();
  const double now = wall_->now();

  if (fresh_start_states().count(journal.state) > 0) {
    UpdateJournal fresh;
    fresh.release_id = manifest.release_id;
    fresh.from_version = settings_.running_version;
    fresh.to_version = manifest.version;
    fresh.expected_build_id = manifest.build_id;
    fresh.artifact_sha256 = manifest.artifact_sha256;
    fresh.expected_program_tree_sha256 = manifest.program_tree_sha256;
    fresh.attempt = 1;
    fresh.expected_agent_id_hash = sha256_hex(settings_.agent_id);
    fresh.expected_device_id_hash = settings_.device_id.empty() ? std::string() : sha256_hex(settings_.device_id);
    if (auto written = persist_update_journal(journal_path, fresh); !written) return written.error();
    auto offered = transition_update_journal(journal_path, fresh, "OFFERED", std::nullopt, nullptr, now);
    if (!offered) return offered.error();
    journal = std::move(offered).value();
  } else if (journal.release_id != manifest.release_id) {
    return update_refusal("ANOTHER_UPDATE_IN_PROGRESS");
  }
  // Only an offered release is downloaded: a staged or installing one keeps its installer.
  auto downloading = transition_update_journal(journal_path, journal, "DOWNLOADING", std::nullopt, nullptr, now);
  if (!downloading) return downloading.error();

  auto installer = download_installer(manifest, *dir);
  if (!installer) return installer.error();
  // The signed envelope stays beside the installer, so the hand-over can check the release
  // again (signature, validity, upgrade) when the cloud cannot be asked.
  AtomicWriteOptions durable;
  durable.fsync = true;
  if (!atomic_write_text(*dir / STAGED_MANIFEST_FILE, manifest.envelope.dump(), durable)) {
    return update_refusal("ARTIFACT_WRITE_FAILED");
  }

  const std::string installer_text = installer->string();
  auto downloaded = transition_update_journal(
      journal_path, *downloading, "DOWNLOADED", std::nullopt,
      [&](UpdateJournal& j) { j.artifact_path = installer_text; }, wall_->now());
  if (!downloaded) return downloaded.error();
  auto verified = transition_update_journal(journal_path, *downloaded, "VERIFIED", std::nullopt, nullptr, wall_->now());
  if (!verified) return verified.error();
  return installer;
}

}  // namespace tally_agent

// Process liveness and identity probes: whether a pid is alive, which executable it runs and
// when it started, pid files, and whether a pid file names another live supervisor. A pid
// from a file counts as the connector only when its image carries a connector marker and,
// where a start time was recorded, that time still matches. Stateless and thread-safe; no
// probe throws: an unreadable fact answers nothing, false or unknown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tally_agent::supervisor {

// Markers of a connector executable in its image path, compared without regard to case: the
// Windows program's name and the executable this build installs.
extern const std::vector<std::string> CONNECTOR_IMAGE_MARKERS;

// Three-valued identity: only kTrue counts as positive identification.
enum class Identity { kFalse, kTrue, kUnknown };
const char* identity_name(Identity identity);  // "False", "True", "None"

// A pid file holds the decimal pid or a JSON object with `pid`; nothing for anything else.
std::optional<int> read_pid_file(const std::filesystem::path& path);
bool pid_running(std::optional<int> pid);
std::optional<std::string> process_image_path(std::optional<int> pid);
Identity check_pid_identity(std::optional<int> pid,
                            const std::vector<std::string>& markers = CONNECTOR_IMAGE_MARKERS);
// Epoch seconds with fraction.
std::optional<double> process_create_time(std::optional<int> pid);
bool create_time_matches(std::optional<double> current, std::optional<double> known, double tolerance_s = 2.0);
// True only for a different, live, positively identified process named by the file.
bool another_supervisor_running(const std::filesystem::path& pid_file, int own_pid,
                                const std::vector<std::string>& markers = CONNECTOR_IMAGE_MARKERS);
// Free space of the volume holding the file's folder in whole MiB.
std::optional<long long> disk_free_mb(const std::filesystem::path& path);

}  // namespace tally_agent::supervisor

#pragma once

// Production slots shared by every pipeline process on the machine, as lock files under the
// data folder:
// - image slots "<data>/.image_slots/slot_N.lock": one image batch at a time may call the image
//   services; a batch that finds them taken fails at once instead of waiting behind a job that
//   may run for many minutes;
// - the video composition slot "<data>/.video_composition.lock": one final composition at a
//   time (it saturates every core); the others queue.
// A held lock file contains the holder's process id, so a busy message can name it.

#include "support/error.h"
#include "support/file_lock.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tellvane::production {

namespace fs = std::filesystem;

// Slot counts per image provider.
inline constexpr int DEFAULT_IMAGE_CONCURRENCY = 2; // Ark
inline constexpr int APIYI_IMAGE_CONCURRENCY = 5;   // when the GPT image setting gives no number
inline constexpr int SSY_IMAGE_CONCURRENCY = 5;

// The image slots are held by another batch (or could not be opened). Callers fail at once and
// do not retry.
class ImageConcurrencyError : public Error {
public:
  explicit ImageConcurrencyError(const std::string& message) : Error(ErrorKind::busy, message) {}
};

fs::path image_slot_dir();              // <DATA_DIR>/.image_slots
fs::path video_composition_lock_path(); // <DATA_DIR>/.video_composition.lock

// n image slots held for one batch; released in reverse order when destroyed.
class ImageSlots {
public:
  ImageSlots() = default;
  ImageSlots(ImageSlots&&) noexcept = default;
  ImageSlots& operator=(ImageSlots&&) noexcept;
  ImageSlots(const ImageSlots&) = delete;
  ImageSlots& operator=(const ImageSlots&) = delete;
  ~ImageSlots();

  // The slot files held, slot_0 first.
  const std::vector<fs::path>& paths() const noexcept { return paths_; }

private:
  friend ImageSlots acquire_image_slots(int n, const fs::path& slot_dir);
  void release() noexcept;
  std::vector<FileLock> locks_;
  std::vector<fs::path> paths_;
};

// Takes slot_0 … slot_{n-1} all together or none. Every batch starts at slot 0, so two batches
// never overlap: the slots serialise whole batches across processes while one batch may run n
// calls in parallel inside. n <= 0 holds nothing. When the slots are busy, orphaned pipeline
// processes are terminated and the batch tries once more. Throws ImageConcurrencyError.
ImageSlots acquire_image_slots(int n);
ImageSlots acquire_image_slots(int n, const fs::path& slot_dir);

// The video composition slot, held for one composition.
class VideoCompositionSlot {
public:
  VideoCompositionSlot(VideoCompositionSlot&&) noexcept = default;
  VideoCompositionSlot& operator=(VideoCompositionSlot&&) noexcept = default;
  ~VideoCompositionSlot() = default;

private:
  friend VideoCompositionSlot acquire_video_composition_slot(const fs::path& lock_path);
  explicit VideoCompositionSlot(std::optional<FileLock> lock) : lock_(std::move(lock)) {}
  std::optional<FileLock> lock_; // nothing on a platform without file locks
};

// Waits as long as needed, polling every 0.2 s; prints the queue line once when it has to wait
// and the continue line when it gets the slot. Throws tellvane::Error only when the lock file
// cannot be opened.
VideoCompositionSlot acquire_video_composition_slot();
VideoCompositionSlot acquire_video_composition_slot(const fs::path& lock_path);

// --- orphaned pipeline processes --------------------------------------------------------------

// The environment entry in which the workbench's job runner records, for each pipeline child it
// starts, which workbench that is. The parent id cannot tell: under a subreaper (systemd user
// sessions) an orphan is never handed to process 1, and in a container the workbench itself
// may be process 1.
inline constexpr char WORKBENCH_ENV[] = "TELLVANE_WORKBENCH";

// "<pid>:<start time>" of a running process, the start time being field 22 of /proc/<pid>/stat
// (clock ticks after boot), so that a reused pid is never taken for the process that had it.
// Nothing when the process is gone or its stat cannot be read.
std::optional<std::string> process_identity(pid_t pid);

// This process's identity, the value of WORKBENCH_ENV for the pipeline children it starts.
// Just "<pid>" when the start time cannot be read: such a record never makes an orphan.
std::string workbench_identity();

// Whether the workbench a record names has ended: the record is well formed and no live
// process has that pid with that start time. A record that cannot be read names nobody, so
// nothing is known to be gone.
bool recorded_workbench_gone(std::string_view record);

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::vector<std::string> argv;
  fs::path executable; // empty when it cannot be read
  // Its WORKBENCH_ENV entry; read only for processes started with --run-pipeline, and nothing
  // when absent or when the environment is not ours to read.
  std::optional<std::string> workbench;
};

// Every process visible in /proc; empty when the listing fails.
std::vector<ProcessEntry> list_processes();

// A pipeline child of our own executable ("<exe> --run-pipeline …") whose recorded workbench
// has ended. A pipeline without a record (started by hand from a shell) is never an orphan, and
// neither is one whose workbench lives, whoever its parent is now.
bool is_orphaned_pipeline(const ProcessEntry& entry, const fs::path& own_executable);

// Terminates orphaned pipeline processes (SIGTERM, up to 3 s grace polled every 0.1 s, then
// SIGKILL) and returns the ids signalled. Unless quiet, prints what it did.
std::vector<pid_t> terminate_orphaned_pipelines(bool quiet);
std::vector<pid_t> terminate_orphaned_pipelines(bool quiet, const fs::path& own_executable);

// The workbench's start-up clean-up: the number of orphaned pipeline processes terminated.
int release_stale_image_slots_on_startup();

} // namespace tellvane::production

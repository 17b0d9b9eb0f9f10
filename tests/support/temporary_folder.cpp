#include "temporary_folder.h"

#include "child_process.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

constexpr const char* folder_prefix = "hello_service_test.";
// Not a name `new_path` gives: those start with a number.
constexpr const char* record_name = "owner";

struct owner_record {
  pid_t process = 0;
  unsigned long long start = 0;
};

std::optional<owner_record> read_record(const std::filesystem::path& folder) {
  std::ifstream file(folder / record_name);
  std::string word;
  owner_record read;
  if (!(file >> word >> read.process >> read.start) || word != "owner") return std::nullopt;
  return read;
}

class process_folder {
 public:
  process_folder()
      : path_((std::filesystem::temp_directory_path() / (std::string(folder_prefix) + "XXXXXX"))
                  .string()) {
    remove_temporary_folders_left_by_ended_runs();
    if (::mkdtemp(path_.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder like " + path_ + ": " +
                               std::strerror(errno));
    }
    const std::optional<unsigned long long> started = process_start_time(::getpid());
    if (!started || !(std::ofstream(path_ + "/" + record_name)
                      << "owner " << ::getpid() << ' ' << *started << '\n')) {
      remove();
      throw std::runtime_error("cannot write the owner record in " + path_);
    }
  }
  ~process_folder() { remove(); }
  process_folder(const process_folder&) = delete;
  process_folder& operator=(const process_folder&) = delete;

  const std::string& path() const { return path_; }
  std::string new_path(const std::string& name) {
    return path_ + "/" + std::to_string(++count_) + "-" + name;
  }

 private:
  void remove() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::string path_;
  std::atomic<unsigned> count_{0};
};

process_folder& this_process_folder() {
  static process_folder folder;
  return folder;
}

}  // namespace

std::string temporary_path(const std::string& name) { return this_process_folder().new_path(name); }

std::string temporary_folder() { return this_process_folder().path(); }

std::vector<std::string> remove_temporary_folders_left_by_ended_runs() {
  std::vector<std::filesystem::path> ended;
  try {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      if (entry.path().filename().string().rfind(folder_prefix, 0) != 0) continue;
      const std::optional<owner_record> owner = read_record(entry.path());
      if (owner && process_start_time(owner->process) != owner->start) ended.push_back(entry.path());
    }
  } catch (const std::exception&) {
    // What was listed before the error is removed; the rest waits for the next run.
  }
  std::vector<std::string> removed;
  for (const std::filesystem::path& folder : ended) {
    // Another test process's clean-up may be removing it at the same time (each one cleans up as
    // it starts), and this one's then stops at an entry the other has just taken away: it tries
    // again while the folder is there, so that none it found is left when it returns.
    std::error_code error;
    for (int attempt = 0; attempt < 50 && std::filesystem::exists(folder, error); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::filesystem::remove_all(folder, error);
    }
    if (!std::filesystem::exists(folder, error) && !error) removed.push_back(folder.string());
  }
  return removed;
}

}  // namespace test_support

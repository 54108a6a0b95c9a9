#include "support/process.h"

#include "support/text.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unistd.h>

namespace tellvane {

LineSplitter::LineSplitter(Sink sink, std::size_t max_line)
    : sink_(std::move(sink)), max_line_(std::max<std::size_t>(max_line, 4)) {}

void LineSplitter::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n' && after_cr_) {
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    if (c == '\n' || c == '\r') {
      emit(pending_);
      pending_.clear();
      continue;
    }
    pending_.push_back(c);
    if (pending_.size() > max_line_) {
      // Cut where a code point starts, so no character is split between two pieces.
      std::size_t cut = max_line_;
      while (cut > 0 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80)
        --cut;
      if (cut == 0) cut = max_line_;
      emit(std::string_view(pending_).substr(0, cut));
      pending_.erase(0, cut);
    }
  }
}

void LineSplitter::finish() {
  if (!pending_.empty()) emit(pending_);
  pending_.clear();
  after_cr_ = false;
}

void LineSplitter::emit(std::string_view line) {
  sink_(text::sanitize_utf8(line) + "\n");
}

void read_lines(int fd, LineSplitter& lines) {
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  lines.finish();
}

void spawn_detached(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.stdout_mode = ProcessOptions::Stream::null;
  options.stderr_mode = ProcessOptions::Stream::null;
  auto child = std::make_shared<Process>(Process::start(argv, options));
  std::thread([child] { child->wait(); }).detach();
}

} // namespace tellvane

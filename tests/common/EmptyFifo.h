// A FIFO that holds no data, made for one test and removed after it. With a
// writer, a thread opens it for writing and closes it without writing, so a
// reader that waits for a writer before it reads sees that writer go and then
// the end of the data. Without one, nobody ever opens it for writing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

namespace kestra::testing {

class EmptyFifo {
 public:
  // Replaces whatever is at path.
  EmptyFifo(std::string path, bool withWriter) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    if (made_ && withWriter) {
      writer_ = std::thread([p = path_] {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
        if (fd >= 0) ::close(fd);
      });
    }
  }
  EmptyFifo(const EmptyFifo&) = delete;
  EmptyFifo& operator=(const EmptyFifo&) = delete;
  ~EmptyFifo() {
    if (writer_.joinable()) {
      // A writer still waiting (its reader came and went before it opened)
      // is let go by a reader that stays until the writer has gone.
      const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      writer_.join();
      if (fd >= 0) ::close(fd);
    }
    ::unlink(path_.c_str());
  }

  bool Made() const { return made_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool made_ = false;
  std::thread writer_;
};

}  // namespace kestra::testing

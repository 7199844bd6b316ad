#include "progress.hpp"

#include <fmt/format.h>

#include <string>

namespace pak::cdn {

Progress::Progress(std::string_view command)
    : ProgressLine([command = std::string(command)](const ProgressSnapshot& snapshot) {
          std::string line = fmt::format("{} {}: {} of {}", command, snapshot.step, snapshot.done, snapshot.total);
          if (snapshot.bytes > 0) {
              const double megabytes = static_cast<double>(snapshot.bytes) / 1e6;
              line += fmt::format(", {:.1f} MB", megabytes);
              if (snapshot.seconds >= 1.0) line += fmt::format(" at {:.1f} MB/s", megabytes / snapshot.seconds);
          }
          return line;
      }) {
    show_if_terminal();
}

}  // namespace pak::cdn

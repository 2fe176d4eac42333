/*
 * Draws one percentage line on standard error when it is a terminal, and skips any redraw where
 * neither the label nor the whole percent has changed.
 */
#include "tools/release/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kelvane::release {

ProgressLine::ProgressLine() : enabled_(::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
  if (drawn_) std::fputc('\n', stderr);
}

void ProgressLine::update(const std::string& label, double fraction) {
  if (!enabled_) return;
  // Truncates rather than rounds, so 0.999 shows 99%. Because percent_ starts at -1, the first
  // call always draws.
  const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
  if (percent == percent_ && label == label_) return;
  percent_ = percent;
  label_ = label;
  std::fprintf(stderr, "\r\033[K%s %d%%", label.c_str(), percent);
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace kelvane::release

#pragma once
// A progress line on standard error ("Packing App-1.0.0-full.nupkg 42%"), redrawn in place, shown only
// when standard error is a terminal so that scripts and logs get nothing but the result. One thread at
// a time.

#include <string>

namespace kelvane::release {

class ProgressLine {
 public:
  ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine();  // ends the line if one was drawn

  // Draws `label` with the fraction (0.0 to 1.0) as a whole percentage, when either changed.
  void update(const std::string& label, double fraction);

 private:
  bool enabled_ = false;
  bool drawn_ = false;
  std::string label_;
  int percent_ = -1;
};

}  // namespace kelvane::release

// A picture of a detection run: delay, jitter, loss per direction and the
// estimated MOS against time, as one self-contained SVG document (no
// scripts, no external fonts or images).
#ifndef VEX_TOOLS_SVG_PLOT_H_
#define VEX_TOOLS_SVG_PLOT_H_

#include <string>
#include <vector>

#include "detect_rows.h"

std::string RenderSvg(const std::vector<DetectRow>& rows, const std::string& title);
// Writes the document to `path`; false when the file cannot be written.
bool WriteSvg(const std::string& path, const std::vector<DetectRow>& rows, const std::string& title);

#endif  // VEX_TOOLS_SVG_PLOT_H_

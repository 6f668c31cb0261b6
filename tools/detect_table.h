// How `vexcmpt detect client` prints its results: the text table (the exact
// figures, or the library's own with --spec-figures) and the --json line,
// both from the rows' field table.
#ifndef VEX_TOOLS_DETECT_TABLE_H_
#define VEX_TOOLS_DETECT_TABLE_H_

#include <cstdint>
#include <string>

#include "detect_rows.h"

struct TableStyle {
  bool continuous = false;
  bool spec_figures = false;  // the library's whole-number figures
};

void PrintTableHeader(const TableStyle& style);
// `first` is the row's first cell ("3" or "2/5").
void PrintTableRow(const TableStyle& style, const DetectRow& r, const std::string& first);
// One --json line: the result's place in the run, then every figure of the
// field table, the codec and what the estimate assumed.
std::string RowJson(const DetectRow& r, bool continuous, uint32_t index, const CodecImpairment& codec);

#endif  // VEX_TOOLS_DETECT_TABLE_H_

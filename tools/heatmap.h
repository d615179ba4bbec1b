// An SVG heat map of a grid search's cross-validation accuracy.
#ifndef SVMKIT_TOOLS_HEATMAP_H
#define SVMKIT_TOOLS_HEATMAP_H

#include <string>
#include <vector>

namespace svmkit_cli {

struct Surface {
    std::vector<double> log2_cost;   // columns, left to right
    std::vector<double> log2_gamma;  // rows, top to bottom
    std::vector<double> accuracy;    // percent; cost-major: [c * rows + g]
    size_t best;                     // index into accuracy, outlined
};

std::string heatmap_svg(const Surface &surface);

}  // namespace svmkit_cli

#endif

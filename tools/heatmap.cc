/*
 * Draws a Surface as one SVG document held in a string: title, a coloured and labelled cell per
 * pair of cost and gamma, a red outline on the best cell, axis labels and a colour legend. The
 * layout is fixed first from the cell size and margins, then elements are appended in painting
 * order, so that later ones lie over earlier ones. Cells and legend both take their colours from
 * color_at, which keeps them in agreement.
 */
#include "heatmap.h"

#include <algorithm>
#include <cstdio>

namespace svmkit_cli {
namespace {

const int cell_width = 56, cell_height = 28;
const int left = 100, top = 50, legend_gap = 30, legend_width = 16;

// Channels run from 0 to 255 and stay fractional while colours are mixed; rgb() rounds them at the
// end.
struct Color {
    double r, g, b;
};

// From dark purple (worst) through teal to yellow (best).
Color color_at(double t) {
    const Color stops[] = {{68, 1, 84}, {33, 145, 140}, {253, 231, 37}};
    // The clamped t is stretched to 0..2 so that its whole part picks a pair of stops and the rest
    // is the mix. t = 0.25 gives x = 0.5, i = 0, f = 0.5 and the colour (50.5, 73, 112). t = 1
    // gives i = 1, f = 1, which is the last stop, without reading past the array.
    double x = std::min(std::max(t, 0.0), 1.0) * 2;
    int i = x >= 1 ? 1 : 0;
    double f = x - i;
    const Color &a = stops[i], &b = stops[i + 1];
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

std::string rgb(Color c) {
    char text[32];
    // The cast truncates, so adding 0.5 rounds these non-negative channels to the nearest integer:
    // 50.5 becomes 51.
    snprintf(text, sizeof text, "rgb(%d,%d,%d)", static_cast<int>(c.r + 0.5),
             static_cast<int>(c.g + 0.5), static_cast<int>(c.b + 0.5));
    return text;
}

// fmt must consume exactly one double; text beyond 31 characters is cut off.
std::string format(const char *fmt, double v) {
    char text[32];
    snprintf(text, sizeof text, fmt, v);
    return text;
}

// body and extra are inserted as they stand, so extra has to begin with a space to separate it
// from the attribute before it.
std::string text_at(double x, double y, const std::string &anchor, const std::string &body,
                    const std::string &extra = "") {
    return "<text x=\"" + format("%g", x) + "\" y=\"" + format("%g", y) + "\" text-anchor=\"" +
           anchor + "\"" + extra + ">" + body + "</text>\n";
}

}  // namespace

std::string heatmap_svg(const Surface &s) {
    size_t columns = s.log2_cost.size(), rows = s.log2_gamma.size();
    // accuracy must not be empty: the extremes are dereferenced at once.
    double low = *std::min_element(s.accuracy.begin(), s.accuracy.end());
    double high = *std::max_element(s.accuracy.begin(), s.accuracy.end());
    int grid_width = static_cast<int>(columns) * cell_width;
    int grid_height = static_cast<int>(rows) * cell_height;
    int width = left + grid_width + legend_gap + legend_width + 70;
    int height = top + grid_height + 60;

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
           "\" height=\"" + std::to_string(height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += text_at(left + grid_width / 2.0, 24, "middle", "Cross-validation accuracy (%)",
                   " font-size=\"14\"");
    for (size_t c = 0; c < columns; c++)
        for (size_t g = 0; g < rows; g++) {
            double accuracy = s.accuracy[c * rows + g];
            // When all accuracies are equal the division would be 0/0, so every cell gets the top
            // colour instead.
            double t = high > low ? (accuracy - low) / (high - low) : 1;
            int x = left + static_cast<int>(c) * cell_width, y = top + static_cast<int>(g) * cell_height;
            svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
                   std::to_string(cell_width) + "\" height=\"" + std::to_string(cell_height) +
                   "\" fill=\"" + rgb(color_at(t)) + "\"><title>log2 C " +
                   format("%g", s.log2_cost[c]) + ", log2 gamma " + format("%g", s.log2_gamma[g]) +
                   ": " + format("%g", accuracy) + "%</title></rect>\n";
            // The y of SVG text is its baseline, hence the 4 units below the middle of the cell.
            // White text is used on the darker fills, black from t = 0.6 up.
            svg += text_at(x + cell_width / 2.0, y + cell_height / 2.0 + 4, "middle",
                           format("%.1f", accuracy),
                           t < 0.6 ? " fill=\"white\"" : " fill=\"black\"");
        }
    // Reverses the index c * rows + g: with 3 rows, best = 7 is column 2, row 1.
    size_t best_c = s.best / rows, best_g = s.best % rows;
    // Drawn after all cells, because a neighbouring cell painted later would cover part of the
    // outline.
    svg += "<rect x=\"" + std::to_string(left + static_cast<int>(best_c) * cell_width) + "\" y=\"" +
           std::to_string(top + static_cast<int>(best_g) * cell_height) + "\" width=\"" +
           std::to_string(cell_width) + "\" height=\"" + std::to_string(cell_height) +
           "\" fill=\"none\" stroke=\"red\" stroke-width=\"3\"/>\n";

    for (size_t c = 0; c < columns; c++)
        svg += text_at(left + (c + 0.5) * cell_width, top + grid_height + 16, "middle",
                       format("%g", s.log2_cost[c]));
    svg += text_at(left + grid_width / 2.0, top + grid_height + 40, "middle", "log2 C");
    for (size_t g = 0; g < rows; g++)
        svg += text_at(left - 8, top + (g + 0.5) * cell_height + 4, "end", format("%g", s.log2_gamma[g]));
    // The rotation centre is the text's own anchor point, so the label turns in place and stays
    // centred on the grid.
    svg += text_at(30, top + grid_height / 2.0, "middle", "log2 gamma",
                   " transform=\"rotate(-90 30 " + format("%g", top + grid_height / 2.0) + ")\"");

    // Legend: the colour scale from the lowest accuracy (bottom) to the highest.
    int legend_x = left + grid_width + legend_gap;
    svg += "<defs><linearGradient id=\"scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">";
    // Three stops are enough: color_at is linear between 0, 0.5 and 1, and the gradient
    // interpolates linearly between its stops too.
    for (double t : {0.0, 0.5, 1.0})
        svg += "<stop offset=\"" + format("%g", t) + "\" stop-color=\"" + rgb(color_at(t)) + "\"/>";
    svg += "</linearGradient></defs>\n";
    svg += "<rect x=\"" + std::to_string(legend_x) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
           std::to_string(legend_width) + "\" height=\"" + std::to_string(grid_height) +
           "\" fill=\"url(#scale)\"/>\n";
    svg += text_at(legend_x + legend_width + 4, top + 10, "start", format("%.1f", high));
    svg += text_at(legend_x + legend_width + 4, top + grid_height, "start", format("%.1f", low));
    svg += "</svg>\n";
    return svg;
}

}  // namespace svmkit_cli

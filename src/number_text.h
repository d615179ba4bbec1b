// Numbers as the files' writers put them: printf's "%.*g" of a double and
// "%d" of an int in the "C" locale, or the fewest digits that read back as
// the double, appended to a text. <charconv> gives exactly those
// characters in any locale, without printf's cost.
#ifndef SVMKIT_NUMBER_TEXT_H
#define SVMKIT_NUMBER_TEXT_H

#include <charconv>
#include <string>

namespace svmkit {

// What printf("%.*g", precision, v) writes in the "C" locale (precision
// from 1 to 17).
inline void append_general(std::string &out, double v, int precision) {
    char text[32];
    out.append(text, std::to_chars(text, text + sizeof text, v, std::chars_format::general, precision).ptr);
}

// The fewest digits that read back as v.
inline void append_shortest(std::string &out, double v) {
    char text[32];
    out.append(text, std::to_chars(text, text + sizeof text, v).ptr);
}

inline void append_int(std::string &out, int v) {
    char text[16];
    out.append(text, std::to_chars(text, text + sizeof text, v).ptr);
}

}  // namespace svmkit

#endif

// Runs file formatting and number parsing under the "C" locale on the
// calling thread only, so that a host program's locale (say, a comma as the
// decimal separator) never changes the bytes of a model file. Other threads
// keep their locale.
#ifndef SVMKIT_C_LOCALE_H
#define SVMKIT_C_LOCALE_H

#include <clocale>
#include <locale.h>

namespace svmkit {

// The "C" locale, made once; (locale_t)0 when it cannot be made.
locale_t c_locale();

class CLocaleScope {
public:
    CLocaleScope();
    ~CLocaleScope();
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
    locale_t previous;
};

}  // namespace svmkit

#endif

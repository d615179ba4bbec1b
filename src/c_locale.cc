/*
 * A scope installs the once-made locale on entry and restores the thread's former one on exit; if
 * newlocale failed, both steps do nothing.
 */
#include "c_locale.h"

namespace svmkit {

locale_t c_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

CLocaleScope::CLocaleScope() : previous(static_cast<locale_t>(0)) {
    if (c_locale() != static_cast<locale_t>(0)) previous = uselocale(c_locale());
}

CLocaleScope::~CLocaleScope() {
    if (previous != static_cast<locale_t>(0)) uselocale(previous);
}

}  // namespace svmkit

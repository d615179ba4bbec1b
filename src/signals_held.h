// Holding a thread's signals back for a moment: shared by the file
// replacement (which must watch a new file before a signal can remove
// what it knows of) and the thread pool (whose workers take none).
#ifndef SVMKIT_SIGNALS_HELD_H
#define SVMKIT_SIGNALS_HELD_H

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace svmkit {

// Holds every signal back on the calling thread while it lives; the
// thread's mask is restored (and errno kept) when it goes, and the signals
// that came meanwhile are delivered then.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before_);
    }
    ~SignalsHeld() {
        int saved = errno;
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
        errno = saved;
    }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t before_;
};

}  // namespace svmkit

#endif

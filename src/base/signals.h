// The run's hold on the signals that end it: a file that must not outlive a
// run stopped half-way is removed by their handlers, and once a file starts
// to take its final name no signal can end the run until it exits, so that
// the status says whether the name holds the new file.
#pragma once

#include <cstdint>
#include <pthread.h>

namespace nimbrook
{

// Installs handlers for the signals that end a run by default (not those the
// process ignores): each removes the file path names, while it is live, and
// then ends the run as the signal would have. path stays the caller's and
// must stay valid until signals_release; the file is live from this call on.
void signals_remove_on_end(const char *path);

// Makes a new file from name, whose last six characters "XXXXXX" become a
// name no file has: mode 0600, close-on-exec. Every signal waits in this
// thread until the file is out of their reach: kept (keep_name 1), it is the
// file of signals_remove_on_end, with name staying valid as there; otherwise
// its name is removed before any signal is let through. The descriptor, or -1
// with errno set and nothing made. Other threads of the run must not take the
// signals meanwhile: they are started through signals_start_thread.
int signals_make_file(char *name, int32_t keep_name);

// pthread_create for a thread that takes no signal sent to the process: they
// go to the thread that makes the run's files, whose holds work in their own
// thread alone (the faults a thread raises itself stay its own). 0, or the
// error number.
int signals_start_thread(pthread_t *thread, void *(*body)(void *), void *arg);

// Whether the file given to signals_remove_on_end still has its name (0 once
// it was removed or renamed).
void signals_file_live(int32_t live);

// The handlers go and the file is forgotten.
void signals_release();

// Blocks every signal until the process ends (or the next signals_reset): from
// here a signal can no longer end the run half-way. Repeated calls keep the
// first mask.
void signals_hold();

// What the run changed in the process's signal handling goes back (a harness
// runs many operations in one process).
void signals_reset();

} // namespace nimbrook

// consoleline.h
//
// Reads the console dialogue's answers from a descriptor one byte at a time, with no stdio
// buffer between the descriptor and the wait for input. A stop signal (TERM, INT, QUIT, HUP,
// whose handler sets the service frame's stop flag) ends the read: the stop signals stay blocked
// from the check of the flag until the wait for input, which takes them again, so that a Ctrl-C
// that lands between the prompt and the read ends the dialogue instead of being left behind a
// read that waits for a line.
#ifndef VELMAR_SRC_APP_CONSOLELINE_H_
#define VELMAR_SRC_APP_CONSOLELINE_H_

#include <cstddef>
#include <functional>

// Reads one line of fd into buffer (size bytes, at least 1) without its line end ("\n", and a
// "\r" before it). A longer line is read to its end and sets *tooLong. True with a line, or with
// the last bytes before the end of input; false at the end of input with nothing read, on an
// error, or when stopped() holds before the line is complete (the buffer then holds what was
// read).
bool ReadConsoleLine(int fd, const std::function<bool()>& stopped, char* buffer, size_t size,
                     bool* tooLong = nullptr);

#endif  // VELMAR_SRC_APP_CONSOLELINE_H_

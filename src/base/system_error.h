#pragma once

// One way to turn a failed system call into an Error, so that the whole
// service words such failures alike ("open ./state.json: No such file or
// directory") and callers can still ask which errno it was.

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// How the system's text for an errno value is written into a message.
enum class ReasonCase {
  kAsSystem,    // as strerror gives it: "No such file or directory"
  kLowerFirst,  // first letter lowered, for messages that continue a sentence
};

// The system's text for `errnum` ("Unknown error 4000" for a value it lacks).
std::string ErrnoText(int errnum, ReasonCase reasonCase = ReasonCase::kAsSystem);

// "<call>: <reason>" for the errno value `errnum`. `call` names what failed,
// with its object where useful ("open ./state.json"). The error keeps
// ErrnoSentinel(errnum) as its cause.
[[nodiscard]] Error SystemError(std::string_view call, int errnum,
                                ReasonCase reasonCase = ReasonCase::kAsSystem);
// The same for the current value of errno.
[[nodiscard]] Error SystemError(std::string_view call);

// The one error that stands for `errnum`, so that
// Is(err, ErrnoSentinel(ENOENT)) finds a missing file anywhere in a chain.
[[nodiscard]] Error ErrnoSentinel(int errnum);

// The errno value of the outermost SystemError in `err`'s chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace base

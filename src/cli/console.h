// The console: everything printed for a person passes through these functions, redacted and
// with control characters shown escaped, and standard input is read through one shared reader.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/scrub/scrub.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace tavo {

void writeOut(std::string_view s);
void writeErr(std::string_view s);
// Holds every closed standard descriptor with /dev/null, remembering a closed standard output.
void guardStandardStreams();
// The exit code once everything is printed: a command that succeeded but whose output could
// not be written (standard output full or closed) ends with 1 and one "error:" line.
int finishOutput(int code);

// A text for a person's terminal: redacted, and its control and bidirectional-override
// characters shown escaped (names and messages come from profiles, the core and the service).
inline std::string shown(std::string_view s) {
  return text::visible(scrub::Text(s));
}

// A format argument of a line for a person: texts are escaped as `text::visible` does.
template <class T>
decltype(auto) shownArg(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return text::visible(std::string_view(v));
  } else {
    return (v);
  }
}

// The line with every text argument escaped; the format itself is the program's own.
template <class... Args>
std::string shownFormat(fmt::format_string<Args...> f, const Args&... args) {
  return fmt::format(fmt::runtime(fmt::string_view(f)), shownArg(args)...);
}

// Standard output, redacted, plus a newline.
template <class... Args>
void infof(fmt::format_string<Args...> f, Args&&... args) {
  writeOut(scrub::Text(shownFormat<Args...>(f, args...)) + "\n");
}
// Standard error, redacted, plus a newline.
template <class... Args>
void notef(fmt::format_string<Args...> f, Args&&... args) {
  writeErr(scrub::Text(shownFormat<Args...>(f, args...)) + "\n");
}
// Standard error: "warning: " + redacted message + newline.
template <class... Args>
void warnf(fmt::format_string<Args...> f, Args&&... args) {
  writeErr("warning: " + scrub::Text(shownFormat<Args...>(f, args...)) + "\n");
}

// The value as indented JSON (Go's MarshalIndent with two spaces), redacted, plus a newline.
Status printJSON(const json::Value& v);

// A byte count for people: "1023 B", "1.5 KB", "1024.0 KB", "5.0 TB".
std::string humanBytes(std::int64_t n);

// One line from the shared standard-input reader, without its trailing CR/LF.
Result<std::string> readLine();
// Standard input through the same shared reader, up to end of input or `max` bytes.
Result<std::string> readInput(std::size_t max);
// Writes the prompt to standard error (no newline), then readLine.
Result<std::string> promptLine(std::string_view prompt);
// Reads a secret with echo off when standard input is a terminal; otherwise readLine
// with no prompt at all.
Result<std::string> readPassword(std::string_view prompt);

// The error that readLine returns at end of input.
extern const Error ErrEOF;

}  // namespace tavo

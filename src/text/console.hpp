#pragma once

#include <string>
#include <string_view>

namespace lopak::console {

// Console output. Every line goes out whole in one write from a writer thread of its own, so a
// slow, full or closed standard output never holds a request; lines that cannot be queued are
// dropped. Colour and title escapes are written only when standard output is a terminal.

// Writes a text without a line end at once (prompts); bypasses the queue.
void WriteNow(std::string_view text);

// Queues the line followed by the console's line feed.
void WriteLine(std::string_view line);

// Queues the text in cyan, followed by an empty line, then the colour reset.
void WriteEcho(std::string_view text);

// Sets the terminal's title when standard output is a terminal.
void SetTitle(std::string_view title);

// Waits (bounded) until every queued line has been written.
void Flush();

// Client-supplied text made safe for a terminal: bytes that are not UTF-8 as U+FFFD, then C0
// controls, DEL and C1 controls as \xHH.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace lopak::console

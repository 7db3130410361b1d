/*
 * Makes text fit for display and ends a run that cannot go on. printable walks the text once,
 * choosing at each position between caret form, octal form and a plain copy, and relies on
 * utf8_sequence_length to take a well-formed sequence whole. Both fatal paths meet in abort_run,
 * which reads and updates the shared messages state and leaves by throwing.
 */
#include "common/messages.h"

#include "platform/control_chars.h"
#include "platform/platform.h"

MessagesState messages;

namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence that starts text[at] (2 to 4),
// or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  std::size_t left = text.size() - at;
  unsigned char lead = byte(0);
  std::size_t length;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      second_low = 0xA0; // no overlong forms
    else if (lead == 0xED)
      second_high = 0x9F; // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      second_low = 0x90;
    else if (lead == 0xF4)
      second_high = 0x8F; // nothing past U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first, so a sequence cut off by the end of the text is refused before
  // byte(1) is read. E0 80 80 fails here, as 80 is below A0.
  if (left < length || byte(1) < second_low || byte(1) > second_high)
    return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(byte(i)))
      return 0;
  }
  return length;
}

} // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (is_c0_control(byte)) {
      append_caret_form(out, byte);
      ++i;
    } else if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++i;
    } else if (std::size_t length = utf8_sequence_length(text, i); length != 0) {
      auto second = static_cast<unsigned char>(text[i + 1]);
      if (is_utf8_c1_control(byte, second)) {
        append_octal_form(out, byte);
        append_octal_form(out, second);
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
    } else {
      // Only one byte is consumed, so the next is examined afresh: in E2 1B the Esc still comes
      // out in caret form.
      if (is_c1_control(byte))
        append_octal_form(out, byte);
      else
        out.push_back(static_cast<char>(byte));
      ++i;
    }
  }
  return out;
}

void abort_run() {
  // Work beside the main thread (decoding ahead of the sink) ends first;
  // what it did past this point is never seen.
  if (messages.stop_hook != nullptr)
    messages.stop_hook();
  con_printf("\nquellbox: error - aborted, file may be corrupt.");
  ++messages.error_count;
  con_printf("\nquellbox: found %i errors\n", messages.error_count);
  throw RunExit{2};
}

void abort_on_write_failure() {
  con_printf("\nquellbox: error - can't write file, disk full?");
  // abort_run adds one more, so a write failure with no earlier errors is reported as 2.
  ++messages.error_count;
  abort_run();
}
